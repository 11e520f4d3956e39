// Per-thread values (the exception callback's re-entry flag is one) are freed
// when their thread ends. The unit tests link the entry points and Boost.Thread
// the way the agent library does, so on Windows, where a static Boost.Thread
// frees them from a TLS callback that a stray tss_cleanup_implemented keeps
// out of the link, this fails if the library would leak them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/tss.hpp>
#include <thread>
#include <vector>

namespace {

std::atomic<int> freed{0};

struct PerThread {
    ~PerThread() { ++freed; }
};

TEST(PerThreadValues, AreFreedWhenTheirThreadEnds) {
    boost::thread_specific_ptr<PerThread> value;
    freed = 0;
    constexpr int kThreads = 10;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Native threads, as the VM's are: Boost never started them.
        threads.emplace_back([&value] { value.reset(new PerThread); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(freed.load(), kThreads);
}

}  // namespace
