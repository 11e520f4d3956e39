// The run totals of a cache root: their file's text, many runs adding at
// once, what quv-cache stats shows of them, and stats --zero.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cache/description.h"
#include "cache/run_totals.h"
#include "cache_commands.h"
#include "cache_scan.h"
#include "file_stat.h"

namespace {

namespace fs = boost::filesystem;

// Each test gets a root directory with a random name of its own, so no totals carry over between
// tests or between test programs running side by side.
class RunTotalsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / fs::unique_path("quv-totals-%%%%-%%%%-%%%%");
        fs::create_directories(base_);
        root_ = base_.generic_string();
    }
    void TearDown() override {
        boost::system::error_code ec;
        fs::remove_all(base_, ec);
    }

    // Scans the root afresh on every call, so the text reflects whatever was written to the totals
    // file just before. A command result other than 0 fails the test here, and callers look only
    // at the text.
    std::string stats(bool zero) {
        std::vector<std::string> warnings;
        const quvcache::CacheScan scan = quvcache::scanCache(root_, &warnings);
        quvcache::RunOptions run;
        run.now = quvcache::nowNanos();
        run.zeroTotals = zero;
        std::ostringstream out;
        EXPECT_EQ(quvcache::statsCommand(scan, "", run, out), 0);
        return out.str();
    }

    fs::path base_;
    std::string root_;
};

TEST(RunTotalsText, RoundTripsAndRefusesWhatIsNotItsOwn) {
    const RunTotals t{1798222262, 3,   10227,
                      310,        308, 2};  // since, runs, hits, misses, stores, failures
    const std::string text = formatRunTotals(t);
    EXPECT_EQ(text,
              "# quv-agent run totals\nsince=2026-12-25T18:11:02Z\nruns=3\nhits=10227\n"
              "misses=310\nstores=308\nstore-failures=2\n");
    // An unknown key is accepted on parsing and gone when the result is formatted again, so text
    // with an extra line still reads back as the same totals.
    RunTotals back;
    ASSERT_TRUE(parseRunTotals(text + "later-key=1\n", &back));
    EXPECT_EQ(formatRunTotals(back), text);
    // The bad texts lack a since line, carry one that is no time, or hold a bad hits line:
    // negative, without a value, or 18446744073709551616, which is 2^64 and so one more than
    // uint64_t can hold.
    for (const char* bad :
         {"", "runs=1\n", "since=yesterday\n", "since=2026-12-25T18:11:02Z\nhits=-1\n",
          "since=2026-12-25T18:11:02Z\nhits=18446744073709551616\n",
          "since=2026-12-25T18:11:02Z\nhits\n"}) {
        EXPECT_FALSE(parseRunTotals(bad, &back)) << bad;
    }
}

// Runs that end side by side lose none of their counts.
TEST_F(RunTotalsTest, RunsEndingAtOnceAllCount) {
    // 8 threads times 40 runs make 320 additions of the same counts, so the file must end at 320
    // runs, 1600 hits and 640 misses. An addition that overwrote another would leave a smaller
    // sum.
    constexpr int THREADS = 8, RUNS = 40;
    // The since of 0 in here must not reach the file: the start time is the one passed to
    // addRunTotals, which the check after the threads expects.
    const RunTotals run{0, 1, 5, 2, 2, 1};  // since, runs, hits, misses, stores, failures
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < RUNS; ++j) {
                int error = 0;
                EXPECT_EQ(addRunTotals(root_.c_str(), run, 1798222262, &error), TotalsStatus::Done)
                    << error;
            }
        });
    }
    // The totals may be read only after every thread has finished, or the sums would still be
    // growing.
    for (std::thread& t : threads) t.join();
    RunTotals t;
    int error = 0;
    ASSERT_EQ(readRunTotals(root_.c_str(), &t, &error), TotalsStatus::Done);
    EXPECT_EQ(t.since, 1798222262);
    EXPECT_EQ(t.runs, uint64_t{THREADS * RUNS});
    EXPECT_EQ(t.hits, uint64_t{5 * THREADS * RUNS});
    EXPECT_EQ(t.misses, uint64_t{2 * THREADS * RUNS});
    EXPECT_EQ(t.stores, uint64_t{2 * THREADS * RUNS});
    EXPECT_EQ(t.storeFailures, uint64_t{THREADS * RUNS});
}

TEST_F(RunTotalsTest, StatsShowsTheTotalsAndZeroResetsThem) {
    // The root is still empty, and a missing totals file is reported as such, not as an error.
    EXPECT_NE(stats(false).find("run totals       none yet"), std::string::npos);
    HookCounts counts;
    counts.fromCache = 90;
    counts.sent = 10;
    counts.stored = 9;
    counts.storeFailures = 1;
    int error = 0;
    // One hour back in seconds, which gives the "1 h ago" below. The second addition passes a time
    // 10 seconds later, yet the text must show the first: existing totals keep their start.
    const int64_t since = quvcache::nowNanos() / quvcache::NANOS_PER_SECOND - 3600;
    ASSERT_EQ(addRunTotals(root_.c_str(), runTotalsOf(counts), since, &error), TotalsStatus::Done);
    ASSERT_EQ(addRunTotals(root_.c_str(), runTotalsOf(counts), since + 10, &error),
              TotalsStatus::Done);

    // With zero set, the command prints the old totals before resetting them. Two additions of 90
    // and 10 give 180 hits and 20 misses, so 90.0 % and 10.0 % of 200.
    const std::string shown = stats(true);
    const std::string sinceText = formatUtcTime(since);
    EXPECT_NE(shown.find("run totals       2 runs since " + sinceText.substr(0, 10) + " " +
                         sinceText.substr(11, 8) +
                         " UTC (1 h ago)\n  hits           180 (90.0 %)\n"
                         "  misses         20 (10.0 %)\n  stores         18\n"
                         "  store failures 2\nrun totals reset to 0\n"),
              std::string::npos)
        << shown;
    RunTotals t;
    ASSERT_EQ(readRunTotals(root_.c_str(), &t, &error), TotalsStatus::Done);
    EXPECT_EQ(t.runs + t.hits + t.misses + t.stores + t.storeFailures, 0u);
    // The reset moves the start to the present, about since + 3600; comparing with 3000 leaves
    // slack for the clock and proves that the old start is gone.
    EXPECT_GT(t.since, since + 3000);
    // The file is the root's own: no configuration, nothing foreign.
    EXPECT_EQ(stats(false).find("other files"), std::string::npos);

    std::ofstream((base_ / RUN_TOTALS_NAME).string(), std::ios::trunc) << "garbage\n";
    EXPECT_NE(stats(false).find("run totals       damaged (stats --zero starts them afresh)"),
              std::string::npos);
    // Adding to a damaged file reports the damage but still counts the run: the file starts over
    // with this run alone, hence the 1 below.
    ASSERT_EQ(addRunTotals(root_.c_str(), runTotalsOf(counts), since, &error),
              TotalsStatus::Damaged);
    ASSERT_EQ(readRunTotals(root_.c_str(), &t, &error), TotalsStatus::Done);
    EXPECT_EQ(t.runs, 1u);
}

}  // namespace
