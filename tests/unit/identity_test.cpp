// Object identities: OID layout, one OID per object, overflow and JVMTI
// failures, against the fake JVMTI table with its tags.
#include "java/identity.h"

#include <gtest/gtest.h>
#include <jvmti.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "fake_jvmti.h"
#include "fatal_exit.h"
#include "java/jvm_state.h"
#include "test_settings.h"

namespace {

class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedJvmti_ = globalJvmti;
        savedOid_ = oidCurrent;
        jvmti_.useTags();
        globalJvmti = jvmti_.env();
        oidCurrent = 1;
        startSettings().cfgHostBits = 8;
        startSettings().cfgHostId = 0;
    }

    void TearDown() override {
        globalJvmti = savedJvmti_;
        oidCurrent = savedOid_;
        // JVMTI allocates the names it returns for error codes, and the agent has to deallocate
        // them. Checking here covers the failure paths of every test in the fixture.
        EXPECT_EQ(jvmti_.outstanding(), 0u) << "error names not given back";
    }

    // A distinct fake object reference.
    jobject object(size_t index) { return reinterpret_cast<jobject>(&objects_[index]); }

    TestSettings settings_;
    FakeJvmti jvmti_;
    FakeJvmti::Tags& tags_ = jvmti_.tags;
    // Only the addresses matter, one byte for each fake object. The largest user needs 8 * 500 =
    // 4000 of them.
    char objects_[4096] = {};
    jvmtiEnv* savedJvmti_ = nullptr;
    int64_t savedOid_ = 0;
};

TEST_F(IdentityTest, FirstRequestIsNegatedAndLaterRequestsReadTheTag) {
    startSettings().cfgHostId = 3;
    EXPECT_EQ(objectIdentityGet(nullptr, object(0)), -259);
    EXPECT_EQ(objectIdentityGet(nullptr, object(0)), 259);
    EXPECT_EQ(objectIdentityGet(nullptr, object(1)), -515);
    EXPECT_EQ(objectIdentityGet(nullptr, object(1)), 515);
    EXPECT_EQ(objectIdentityGet(nullptr, object(0)), 259);
    EXPECT_EQ(tags_.setTagCalls, 2);

    // A new object asked for by one thread alone costs one GetTag and one
    // SetTag: nothing was tagged meanwhile, so there is nothing to read again.
    int reads = tags_.getTagCalls;
    EXPECT_EQ(objectIdentityGet(nullptr, object(2)), -771);
    EXPECT_EQ(tags_.getTagCalls, reads + 1);
    EXPECT_EQ(tags_.setTagCalls, 3);

    // A tagged object costs one GetTag and nothing else.
    int before = tags_.getTagCalls;
    EXPECT_EQ(objectIdentityGet(nullptr, object(0)), 259);
    EXPECT_EQ(tags_.getTagCalls, before + 1);
    EXPECT_EQ(tags_.setTagCalls, 3);
}

TEST_F(IdentityTest, OidLayoutFollowsHostBitsAndHostId) {
    struct Case {
        int32_t hostBits, hostId;
        int64_t first, second, third;
    } cases[] = {
        {0, 0, 1, 2, 3},
        {8, 0, 256, 512, 768},
        {8, 255, 511, 767, 1023},
        {16, 7, 65543, 131079, 196615},
        {62, 1, (int64_t{1} << 62) | 1, 0, 0},  // only serial 1 fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("hostBits " + std::to_string(c.hostBits) + " hostId " +
                     std::to_string(c.hostId));
        startSettings().cfgHostBits = c.hostBits;
        startSettings().cfgHostId = c.hostId;
        oidCurrent = 1;
        tags_.byObject.clear();
        EXPECT_EQ(objectIdentityGet(nullptr, object(0)), -c.first);
        if (c.second == 0) continue;
        EXPECT_EQ(objectIdentityGet(nullptr, object(1)), -c.second);
        EXPECT_EQ(objectIdentityGet(nullptr, object(2)), -c.third);
        EXPECT_EQ(objectIdentityGet(nullptr, object(0)), c.first);
    }
}

TEST_F(IdentityTest, GetTagFailureReportsAndReturnsZero) {
    testing::internal::CaptureStdout();
    jlong nullResult = objectIdentityGet(nullptr, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nullResult, 0);
    EXPECT_EQ(out, "ERROR: JVMTI: 20(JVMTI_ERROR_INVALID_OBJECT): GetTag\n");

    tags_.getTagResult = JVMTI_ERROR_OUT_OF_MEMORY;
    testing::internal::CaptureStdout();
    EXPECT_EQ(objectIdentityGet(nullptr, object(0)), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tags_.setTagCalls, 0);
    // The counter is still 1, so a failed read leaves no gap in the serials.
    EXPECT_EQ(oidCurrent, 1) << "no serial is drawn when the tag cannot be read";
}

TEST_F(IdentityTest, SetTagFailureReportsAndStillReturnsTheNewOid) {
    startSettings().cfgHostId = 3;
    tags_.setTagResult = JVMTI_ERROR_OUT_OF_MEMORY;
    testing::internal::CaptureStdout();
    jlong first = objectIdentityGet(nullptr, object(0));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, -259);
    EXPECT_EQ(out, "ERROR: JVMTI: 110(JVMTI_ERROR_OUT_OF_MEMORY): SetTag\n");

    // Nothing was stored: the next request draws again.
    tags_.setTagResult = JVMTI_ERROR_NONE;
    EXPECT_EQ(objectIdentityGet(nullptr, object(0)), -515);
    EXPECT_EQ(objectIdentityGet(nullptr, object(0)), 515);
}

TEST_F(IdentityTest, LastSerialBeforeTheLimitAndThenOverflow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    startSettings().cfgHostBits = 8;
    startSettings().cfgHostId = 5;
    const int64_t lastSerial = (int64_t{1} << 55) - 1;
    oidCurrent = lastSerial - 1;
    EXPECT_EQ(getNextOid(), ((lastSerial - 1) << 8) | 5);
    EXPECT_EQ(getNextOid(), INT64_MAX - 255 + 5);  // (2^55 - 1) << 8 | 5
    oidCurrent = lastSerial + 1;
    EXPECT_EXIT(getNextOid(), fatalExitStatus(), "OID overflow");
    oidCurrent = lastSerial + 1;
    EXPECT_EXIT(objectIdentityGet(nullptr, object(0)), fatalExitStatus(), "OID overflow");
}

TEST_F(IdentityTest, HostBitsLeavingNoRoomForASerialEndOnTheFirstDraw) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int32_t bits : {63, 64, 100}) {
        SCOPED_TRACE(bits);
        startSettings().cfgHostBits = bits;
        oidCurrent = 1;
        EXPECT_EXIT(getNextOid(), fatalExitStatus(), "OID overflow");
    }
    // Serial at the top of the counter with no host bits: the largest OID,
    // then the wrapped counter is refused.
    startSettings().cfgHostBits = 0;
    oidCurrent = INT64_MAX;
    EXPECT_EQ(getNextOid(), INT64_MAX);
    EXPECT_EXIT(getNextOid(), fatalExitStatus(), "OID overflow");
    // A negative host id would set the sign bit.
    startSettings().cfgHostBits = 8;
    startSettings().cfgHostId = -1;
    oidCurrent = 1;
    EXPECT_EXIT(getNextOid(), fatalExitStatus(), "OID overflow");
}

// Starts a set of threads at one moment, round after round.
class Barrier {
  public:
    explicit Barrier(int count) : count_(count) {}
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Each waiter remembers the round it joined. Waiting for the generation to change, and not
        // for waiting_ to reach zero, copes with spurious wakeups and with a fast thread that
        // enters the next round before a slow one has woken.
        int generation = generation_;
        if (++waiting_ == count_) {
            // The last arrival resets the count while it holds the mutex, so the next round starts
            // from zero. It returns without sleeping, since it is the one that releases the
            // others.
            waiting_ = 0;
            ++generation_;
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [&] { return generation != generation_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_;
    int waiting_ = 0;
    int generation_ = 0;
};

TEST_F(IdentityTest, DistinctObjectsFromManyThreadsGetDistinctOids) {
    startSettings().cfgHostId = 9;
    constexpr int kThreads = 8, kPerThread = 500;
    std::vector<std::vector<jlong>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                results[t].push_back(objectIdentityGet(nullptr, object(t * kPerThread + i)));
            }
        });
    }
    for (auto& th : threads) th.join();

    std::set<jlong> seen;
    for (const auto& perThread : results) {
        for (jlong oid : perThread) {
            ASSERT_LT(oid, 0) << "every object was new";
            EXPECT_EQ((-oid) & 0xff, 9);
            seen.insert(oid);
        }
    }
    EXPECT_EQ(seen.size(), size_t{kThreads * kPerThread});
    EXPECT_EQ(oidCurrent, 1 + kThreads * kPerThread);
}

TEST_F(IdentityTest, ThreadsRacingForOneNewObjectAgreeOnOneOid) {
    constexpr int kThreads = 8, kRounds = 200;
    tags_.untaggedDelay = std::chrono::microseconds(50);
    Barrier barrier(kThreads);
    std::vector<std::vector<jlong>> results(kThreads, std::vector<jlong>(kRounds));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // All eight threads are released together and ask for the same object, which
                // nobody has requested before in this test.
                barrier.wait();
                results[t][r] = objectIdentityGet(nullptr, object(r));
            }
        });
    }
    for (auto& th : threads) th.join();

    for (int r = 0; r < kRounds; ++r) {
        int firsts = 0;
        jlong oid = 0;
        for (int t = 0; t < kThreads; ++t) {
            jlong v = results[t][r];
            if (v < 0) ++firsts;
            // The first thread's absolute value becomes the reference for the round. The sign only
            // separates the one caller that tagged the object from those that found the tag, so it
            // is dropped before comparing.
            if (oid == 0) oid = v < 0 ? -v : v;
            EXPECT_EQ(v < 0 ? -v : v, oid) << "round " << r;
        }
        EXPECT_EQ(firsts, 1) << "round " << r << ": exactly one caller sees the new OID";
    }
    // 1600 requests lead to 200 SetTag calls and 200 serials. A thread that loses the race must
    // therefore neither tag the object again nor use up a serial.
    EXPECT_EQ(tags_.setTagCalls, kRounds);
    EXPECT_EQ(oidCurrent, 1 + kRounds);
}

}  // namespace
