// The connect race over scripted addresses: when each attempt starts, which
// one wins, that every other socket is closed, and what a failure names.
#include "platform/connect_race.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One address: refused at once ('r'), never answering ('s'), or accepting
// after a delay ('a').
struct Script {
    char kind;
    int afterMs = 0;
};

class ScriptedAttempts : public ConnectAttempts {
  public:
    explicit ScriptedAttempts(std::vector<Script> scripts)
        : scripts_(std::move(scripts)), begun_(Clock::now()) {}

    size_t count() const override { return scripts_.size(); }
    AttemptState start(size_t i, NativeSocket* s, int* error) override {
        startedMs.push_back(sinceBegun());
        if (scripts_[i].kind == 'r') {
            *error = 111;
            return AttemptState::Failed;
        }
        *s = static_cast<NativeSocket>(100 + i);
        open.insert(*s);
        readyAt_.resize(scripts_.size());
        readyAt_[i] = Clock::now() + std::chrono::milliseconds(scripts_[i].afterMs);
        return AttemptState::Pending;
    }
    bool wait(const NativeSocket* sockets, size_t n, int ms, AttemptState* states, int*) override {
        const Clock::time_point end = ms < 0 ? Clock::now() + std::chrono::hours(1)
                                             : Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            bool any = false;
            for (size_t k = 0; k < n; ++k) {
                const size_t i = static_cast<size_t>(sockets[k] - 100);
                if (scripts_[i].kind == 'a' && Clock::now() >= readyAt_[i]) {
                    states[k] = AttemptState::Connected;
                    any = true;
                }
            }
            if (any) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void finish(NativeSocket s) override { finished.push_back(s); }
    void close(NativeSocket s) override { open.erase(s); }
    std::string address(size_t i) const override { return "a" + std::to_string(i); }
    std::string reason(int error) const override { return "reason " + std::to_string(error); }

    std::vector<long long> startedMs;
    std::set<NativeSocket> open;
    std::vector<NativeSocket> finished;

  private:
    long long sinceBegun() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun_).count();
    }
    std::vector<Script> scripts_;
    std::vector<Clock::time_point> readyAt_;
    Clock::time_point begun_;
};

// While an attempt is pending the next starts a stagger later, a refused one
// hands its turn on at once, and the winner is the only socket left open.
TEST(ConnectRace, StaggeredStartsAndOneWinner) {
    ScriptedAttempts attempts({{'s'}, {'r'}, {'s'}, {'a', 50}});
    NativeSocket out = NO_SOCKET;
    std::string failure;
    ASSERT_EQ(raceConnect(attempts, 10000, &out, &failure), SocketResult::Done);
    EXPECT_EQ(out, 103);
    ASSERT_EQ(attempts.startedMs.size(), 4u);
    // 0, then 250 (the refused one), at once the next, then 250 later.
    EXPECT_GE(attempts.startedMs[1], CONNECT_STAGGER_MS - 5);
    EXPECT_LT(attempts.startedMs[1], 2 * CONNECT_STAGGER_MS);
    EXPECT_LT(attempts.startedMs[2] - attempts.startedMs[1], 50);
    EXPECT_GE(attempts.startedMs[3] - attempts.startedMs[2], CONNECT_STAGGER_MS - 5);
    EXPECT_EQ(attempts.open, std::set<NativeSocket>({103}));
    EXPECT_EQ(attempts.finished, std::vector<NativeSocket>({103}));
}

// With a short time-out each address gets its share: the fifth, behind four
// that never answer, is still tried within one second.
TEST(ConnectRace, EachAddressGetsItsShareOfTheTimeOut) {
    ScriptedAttempts attempts({{'s'}, {'s'}, {'s'}, {'s'}, {'a', 0}});
    NativeSocket out = NO_SOCKET;
    ASSERT_EQ(raceConnect(attempts, 1000, &out, nullptr), SocketResult::Done);
    EXPECT_EQ(out, 104);
    EXPECT_LT(attempts.startedMs.back(), 1000);
    EXPECT_EQ(attempts.open, std::set<NativeSocket>({104}));
}

// Every address refused: Failed, naming each; out of time: TimedOut, naming
// the ones still pending, with every socket closed.
TEST(ConnectRace, FailuresNameEveryAddress) {
    {
        ScriptedAttempts attempts({{'r'}, {'r'}});
        NativeSocket out = NO_SOCKET;
        std::string failure;
        EXPECT_EQ(raceConnect(attempts, 1000, &out, &failure), SocketResult::Failed);
        EXPECT_EQ(failure, "a0: reason 111; a1: reason 111");
        EXPECT_EQ(out, NO_SOCKET);
    }
    {
        ScriptedAttempts attempts({{'r'}, {'s'}, {'s'}});
        NativeSocket out = NO_SOCKET;
        std::string failure;
        EXPECT_EQ(raceConnect(attempts, 300, &out, &failure), SocketResult::TimedOut);
        EXPECT_EQ(failure, "a0: reason 111; a1: timed out; a2: timed out");
        EXPECT_TRUE(attempts.open.empty());
        EXPECT_EQ(out, NO_SOCKET);
    }
}

}  // namespace
