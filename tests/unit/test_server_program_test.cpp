// The test server as a long-running program uses it: hooks that choose the
// answers and see each connection, counts instead of kept bytes, finished
// connections forgotten, and bad clients closed without harm to the others.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "loopback_client.h"
#include "test_server.h"

namespace {

using quvtest::Bytes;
using quvtest::classRequest;
using quvtest::ConnectionRecord;
using quvtest::ReplyPolicy;
using quvtest::TestServer;
using quvtest::WireWriter;
using std::chrono::seconds;

// A loopback client that must connect.
struct RawClient : quvtest::LoopbackClient {
    // EXPECT rather than ASSERT, because a constructor cannot use gtest's fatal assertions: a
    // failed connect marks the test failed but the body runs on.
    explicit RawClient(int port) : LoopbackClient(port) { EXPECT_TRUE(connected()); }
};

// The client's opening message: the magic as a 32-bit integer, then the name. Tests also take its
// size when they add up the expected byte counts.
Bytes handshake(const std::string& name) {
    return WireWriter().i32(quvproto::kMagic).utf(name).bytes();
}

// Collects what the hooks see.
struct Seen {
    // Guards the three vectors: the hooks lock it for each push, and a test locks it before
    // reading them.
    std::mutex mu;
    std::vector<ConnectionRecord> handshakes;
    std::vector<ConnectionRecord> finished;
    std::vector<std::string> asked;

    // The returned lambdas capture `this`, so the Seen object must outlive every call the server
    // makes to them. `pick` is copied into the answer hook and decides the reply; nullopt from it
    // leaves the choice to the policy set on the server.
    TestServer::Hooks hooks(std::function<std::optional<ReplyPolicy>(const std::string&)> pick) {
        TestServer::Hooks h;
        h.handshake = [this](const ConnectionRecord& r) {
            std::lock_guard<std::mutex> lock(mu);
            handshakes.push_back(r);
        };
        h.answer = [this, pick](int conn, const quvtest::ClassRequest& req) {
            {
                // The inner scope releases the lock before `pick` runs, so a slow or re-entrant
                // `pick` does not hold up the other hooks.
                std::lock_guard<std::mutex> lock(mu);
                asked.push_back(std::to_string(conn) + " " + req.name + " " +
                                std::to_string(req.classBytes.size()));
            }
            return pick(req.name);
        };
        h.finished = [this](const ConnectionRecord& r) {
            std::lock_guard<std::mutex> lock(mu);
            finished.push_back(r);
        };
        return h;
    }
};

// A server as a long-running program keeps it: classes of 1024 bytes at most.
constexpr size_t kProgramMaxClassLength = 1024;

void programMode(TestServer& server) {
    server.setRecordRaw(false);
    server.setKeepRequests(false);
    server.setForgetFinished(true);
}

// Counts this process's threads through Linux's /proc, one directory entry for each, skipping "."
// and "..". Returns -1 if the directory cannot be opened.
int threadCount() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

TEST(TestServerHooks, AnswerHookChoosesRepliesAndFinishedHookGetsTheCounts) {
    TestServer server;
    server.setHostId(5);
    // Reached only because the hook below returns nullopt for this name.
    server.setPolicy("by/Policy", ReplyPolicy::replace({9}, {}));
    Seen seen;
    server.setHooks(seen.hooks([](const std::string& name) -> std::optional<ReplyPolicy> {
        if (name == "by/Hook") return ReplyPolicy::replace({1, 2, 3}, {7, -8});
        if (name == "by/Policy") return std::nullopt;
        return ReplyPolicy::unchanged();
    }));
    server.setKeepRequests(false);
    {
        RawClient c(server.port());
        c.send(handshake("jvm-1"));
        // Four bytes of host id, then the end-of-configuration mark: five bytes greet every client
        // here.
        ASSERT_EQ(c.read(5), (Bytes{0, 0, 0, 5, quvproto::kCfgEnd}));
        c.send(classRequest("by/Hook", {0xCA, 0xFE}));
        // Length 3 and its three bytes, then count 2 and two big-endian integers: 4 + 3 + 4 + 8 =
        // 19 bytes, with -8 sent as FF FF FF F8.
        EXPECT_EQ(c.read(19),
                  (Bytes{0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 2, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xF8}));
        c.send(classRequest("by/Policy", {}));
        EXPECT_EQ(c.read(9), (Bytes{0, 0, 0, 1, 9, 0, 0, 0, 0}));
        c.send(classRequest("other/X", {1, 2, 3, 4}));
        // An unchanged class is answered by a zero length alone, with no integer count after it.
        EXPECT_EQ(c.read(4), (Bytes{0, 0, 0, 0}));
        c.send({quvproto::kMsgFlush});
    }
    // Waiting first lets the connection end through the client's own close, after the flush was
    // read, rather than through stop.
    ASSERT_TRUE(server.waitForFinished(1, seconds(5)));
    server.stop();  // the finished hook has run once stop returns

    std::lock_guard<std::mutex> lock(seen.mu);
    ASSERT_EQ(seen.handshakes.size(), 1u);
    EXPECT_EQ(seen.handshakes[0].clientName, "jvm-1");
    EXPECT_EQ(seen.handshakes[0].peer.rfind("127.0.0.1:", 0), 0u) << seen.handshakes[0].peer;
    // Each entry is connection index, class name and class size. The hook is asked even for
    // by/Policy, where it then declines.
    EXPECT_EQ(seen.asked,
              (std::vector<std::string>{"0 by/Hook 2", "0 by/Policy 0", "0 other/X 4"}));
    ASSERT_EQ(seen.finished.size(), 1u);
    const ConnectionRecord& r = seen.finished[0];
    EXPECT_TRUE(r.requests.empty());  // counted, not kept
    EXPECT_EQ(r.classesReceived, 3u);
    EXPECT_EQ(r.classesAnswered, 3u);
    // The hook's and the policy's replacements both count; other/X is answered but not replaced.
    EXPECT_EQ(r.classesReplaced, 2u);
    // The final 1 is the flush message, a single code byte.
    EXPECT_EQ(r.bytesIn, handshake("jvm-1").size() + classRequest("by/Hook", {0xCA, 0xFE}).size() +
                             classRequest("by/Policy", {}).size() +
                             classRequest("other/X", {1, 2, 3, 4}).size() + 1);
    EXPECT_EQ(r.bytesOut, 5u + 19u + 9u + 4u);
    EXPECT_EQ(r.flushCount, 1);
    EXPECT_FALSE(r.parseError);
    EXPECT_GE(r.endedAt, r.startedAt);
}

struct BadClient {
    const char* label;
    Bytes bytes;         // what the client sends, handshake included when it has one
    const char* reason;  // part of the protocol error recorded
};

TEST(TestServerHooks, BadClientsAreClosedWithOneErrorAndOthersStillServed) {
    const Bytes good = handshake("ok");
    auto after = [&](Bytes tail) {
        Bytes b = good;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const BadClient cases[] = {
        // An HTTP request: the wrong magic is seen before any name is read.
        {"http request", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}, "bad magic"},
        {"wrong magic", WireWriter().i32(0x12345678).utf("n").bytes(), "bad magic"},
        {"unknown message code", after({7, 7, 7}), "unexpected message code 7"},
        {"absurd class length", after(WireWriter().u8(50).utf("a/B").i32(1 << 30).bytes()),
         "length 1073741824"},
        {"length just past the limit", after(WireWriter().u8(50).utf("a/B").i32(1025).bytes()),
         "length 1025"},
        {"negative class length", after(WireWriter().u8(50).utf("a/B").i32(-7).bytes()),
         "length -7"},
    };
    TestServer server("127.0.0.1", 0, kProgramMaxClassLength);
    programMode(server);
    Seen seen;
    server.setHooks(seen.hooks([](const std::string&) { return ReplyPolicy::unchanged(); }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawClient bad(server.port());
        bad.send(c.bytes);
        EXPECT_TRUE(bad.readsToEnd());
        // The server is still up and serves the next client in full.
        RawClient next(server.port());
        next.send(good);
        ASSERT_EQ(next.read(5).size(), 5u);
        next.send(classRequest("a/Fine", Bytes(1024, 1)));  // exactly at the limit
        EXPECT_EQ(next.read(4), (Bytes{0, 0, 0, 0}));
    }
    server.stop();
    std::lock_guard<std::mutex> lock(seen.mu);
    ASSERT_EQ(seen.finished.size(), 2 * std::size(cases));
    size_t errors = 0;
    for (const auto& r : seen.finished) {
        if (!r.parseError) {
            EXPECT_EQ(r.classesAnswered, 1u);
            continue;
        }
        ++errors;
        const auto& c = cases[static_cast<size_t>(r.index) / 2];
        EXPECT_NE(r.parseErrorText.find(c.reason), std::string::npos)
            << c.label << ": " << r.parseErrorText;
        EXPECT_TRUE(r.closedByServer) << c.label;
        EXPECT_EQ(r.classesReceived, 0u) << c.label;
    }
    EXPECT_EQ(errors, std::size(cases));
    // Wrong magic ends the connection at once: the handshake hook never saw it.
    EXPECT_EQ(seen.handshakes.size(), std::size(cases) + 4);
}

TEST(TestServerHooks, ForgettingFinishedConnectionsKeepsNeitherRecordsNorRunningThreads) {
    TestServer server("127.0.0.1", 0, kProgramMaxClassLength);
    programMode(server);
    std::atomic<int> finished{0};
    TestServer::Hooks hooks;
    hooks.finished = [&](const ConnectionRecord&) { ++finished; };
    server.setHooks(hooks);
    const int baseline = threadCount();
    constexpr int kClients = 40;
    for (int i = 0; i < kClients; ++i) {
        RawClient c(server.port());
        c.send(handshake("n"));
        ASSERT_EQ(c.read(5).size(), 5u);
        c.send(classRequest("big/C", Bytes(1000, static_cast<uint8_t>(i))));
        ASSERT_EQ(c.read(4).size(), 4u);
    }
    // A live connection stays visible while the finished ones go.
    RawClient live(server.port());
    live.send(handshake("live"));
    ASSERT_EQ(live.read(5).size(), 5u);
    ASSERT_TRUE(server.waitUntil([](auto& rs) { return rs.size() == 1; }, seconds(5)));
    EXPECT_EQ(server.accepted(), kClients + 1);
    EXPECT_EQ(finished.load(), kClients);
    auto rs = server.connections();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].index, kClients);
    EXPECT_EQ(server.connection(kClients).clientName, "live");
    EXPECT_THROW(server.connection(0), std::out_of_range);
    // The finished connections' threads have ended (and are joined by the accept loop).
    bool joined = false;
    for (int i = 0; i < 50 && !joined; ++i) {
        joined = threadCount() <= baseline + 1;
        if (!joined) ::usleep(20000);
    }
    EXPECT_TRUE(joined) << threadCount() << " threads, " << baseline << " before";
}

TEST(TestServerListen, ListensOnTheAddressAndPortAsked) {
    // Port 0 lets the system pick a free port, and port() reports the one really bound.
    TestServer any("127.0.0.1", 0);
    EXPECT_GT(any.port(), 0);
    TestServer byName("localhost", 0);
    EXPECT_GT(byName.port(), 0);
    EXPECT_THROW(TestServer("127.0.0.1", any.port()), std::runtime_error);  // in use
    EXPECT_THROW(TestServer("no.such.host.invalid", 0), std::runtime_error);
    // Above 65535: cut to 16 bits it would become 4464, so it has to be rejected rather than
    // truncated.
    EXPECT_THROW(TestServer("127.0.0.1", 70000), std::runtime_error);
    // The first server still serves after another failed to bind its port.
    RawClient c(any.port());
    c.send(handshake("n"));
    EXPECT_EQ(c.read(5).size(), 5u);
}

}  // namespace
