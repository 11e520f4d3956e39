// Per-thread values (the exception callback's re-entry flag is one) are
// thread_local: each thread gets its own, and one with a destructor is
// destroyed when its thread ends. The unit tests link the way the agent
// library does, so on Windows, where a fully static link (winpthreads
// included) runs thread-exit destructors from a TLS callback, this fails if
// that callback were left out of the link.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/settings.h"

namespace {

std::atomic<int> freed{0};

struct PerThread {
    bool used = false;
    ~PerThread() {
        if (used) ++freed;
    }
};

thread_local PerThread value;

TEST(PerThreadValues, AreOwnPerThreadAndFreedWhenTheirThreadEnds) {
    freed = 0;
    isInExceptionCb = true;
    constexpr int kThreads = 10;
    std::atomic<int> sawClearFlag{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Native threads, as the VM's are: nothing of the agent started them.
        threads.emplace_back([&sawClearFlag] {
            if (!isInExceptionCb) ++sawClearFlag;
            isInExceptionCb = true;
            value.used = true;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sawClearFlag.load(), kThreads) << "each thread starts with its own flag, clear";
    EXPECT_TRUE(isInExceptionCb) << "other threads' flags are not this one's";
    EXPECT_EQ(freed.load(), kThreads);
    isInExceptionCb = false;
}

}  // namespace
