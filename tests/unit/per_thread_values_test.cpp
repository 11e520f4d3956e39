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

// The thread's own; made on its first use.
PerThread& perThread() {
    static thread_local PerThread value;
    return value;
}

// The calling thread's flag, set in a function of its own: GCC's UBSan takes
// the thread-local address it computed before threads were started for a
// null one when the same function stores through it again.
[[gnu::noinline]] void setOwnFlag(bool value) { isInExceptionCb = value; }

TEST(PerThreadValues, AreOwnPerThreadAndFreedWhenTheirThreadEnds) {
    freed = 0;
    constexpr int kThreads = 10;
    std::atomic<int> sawClearFlag{0};
    std::vector<std::thread> threads;
    setOwnFlag(true);  // this thread's flag only
    for (int i = 0; i < kThreads; ++i) {
        // Native threads, as the VM's are: nothing of the agent started them.
        threads.emplace_back([&sawClearFlag] {
            if (!isInExceptionCb) ++sawClearFlag;
            isInExceptionCb = true;
            perThread().used = true;
        });
    }
    for (auto& t : threads) t.join();
    setOwnFlag(false);
    EXPECT_EQ(sawClearFlag.load(), kThreads) << "each thread starts with its own flag, clear";
    EXPECT_EQ(freed.load(), kThreads);
}

}  // namespace
