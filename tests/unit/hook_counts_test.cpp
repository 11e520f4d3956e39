#include "base/hook_counts.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_settings.h"

namespace {

TEST(HookCounts, SummaryLineReadsAsTheUserSeesIt) {
    struct Case {
        HookCounts counts;
        const char* line;
    };
    const Case cases[] = {
        {{2140, 254, 12, 1886, 254, 0, 83'400'000},
         "quv-agent: 2140 classes hooked, 254 sent (12 replaced), 1886 from the cache, 254 "
         "stored, 0 store failures, 83 ms in the hook"},
        {{},
         "quv-agent: 0 classes hooked, 0 sent (0 replaced), 0 from the cache, 0 stored, 0 store "
         "failures, 0 ms in the hook"},
        {{1, 1, 0, 0, 0, 1, 499'999},
         "quv-agent: 1 class hooked, 1 sent (0 replaced), 0 from the cache, 0 stored, 1 store "
         "failure, 0 ms in the hook"},
        {{3, 0, 0, 3, 0, 0, 1'500'000},
         "quv-agent: 3 classes hooked, 0 sent (0 replaced), 3 from the cache, 0 stored, 0 store "
         "failures, 2 ms in the hook"},
        {{50, 10, 0, 20, 9, 0, 4'000'000, 21},
         "quv-agent: 50 classes hooked, 10 sent (0 replaced), 20 from the cache, 9 stored, 0 "
         "store failures, 4 ms in the hook, 21 left unchanged after the server was lost"},
    };
    for (const auto& c : cases) EXPECT_EQ(summaryLine(c.counts), c.line);
}

TEST(HookCounts, EveryThreadCounted) {
    TestSettings guard;
    startSettings().propVerbose = 0;
    resetHookCountsForTests();
    constexpr int kThreads = 4, kClasses = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kClasses; ++i) {
                HookScope scope;
                if (i % 2 == 0)
                    noteCacheAnswer("a/B");
                else
                    noteServerAnswer("a/B", i % 4 == 1);
                countCacheStored();
                if (i % 10 == 0) countCacheStoreFailed();
            }
        });
    }
    for (auto& t : threads) t.join();
    const HookCounts c = hookCounts();
    EXPECT_EQ(c.hooked, uint64_t{kThreads * kClasses});
    EXPECT_EQ(c.fromCache, uint64_t{kThreads * kClasses / 2});
    EXPECT_EQ(c.sent, uint64_t{kThreads * kClasses / 2});
    EXPECT_EQ(c.replaced, uint64_t{kThreads * kClasses / 4});
    EXPECT_EQ(c.stored, uint64_t{kThreads * kClasses});
    EXPECT_EQ(c.storeFailures, uint64_t{kThreads * kClasses / 10});
    EXPECT_GT(c.hookNanos, 0u);
    resetHookCountsForTests();
    EXPECT_EQ(hookCounts().hooked, 0u);
}

TEST(HookCounts, AnswerLinesOnlyAboveVerbosityOne) {
    TestSettings guard;
    for (int level : {1, 2}) {
        startSettings().propVerbose = level;
        testing::internal::CaptureStdout();
        noteCacheAnswer("p/Cached");
        noteServerAnswer("p/Replaced", true);
        noteServerAnswer("p/Kept", false);
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, level == 1 ? ""
                                  : "Answered from the cache: p/Cached\n"
                                    "Answered by the server: p/Replaced (replaced)\n"
                                    "Answered by the server: p/Kept (unchanged)\n");
    }
    resetHookCountsForTests();
}

}  // namespace
