// The server link's time-out (agent-timeout) in a real JVM: a server that
// stalls anywhere ends the VM with a line naming the wait, a slow but live
// server keeps working, and a server that closes on the flush message never
// changes the program's exit status.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

using jvmtest::hasLine;
using jvmtest::JvmRun;
using jvmtest::requestCount;
using quvtest::AgentOptions;
using quvtest::Bytes;
using quvtest::ConfigBlock;
using quvtest::HandshakeFault;
using quvtest::ReplyPolicy;

// Far above the 1 s time-out of these tests, far below the runner's limit.
constexpr double kPromptSeconds = 30;

AgentOptions withTimeout(const std::string& seconds, const std::string& level = "1") {
    AgentOptions options = jvmtest::verbose(level);
    options.extra.push_back("-Dagent-timeout=" + seconds);
    return options;
}

std::string timedOutLine(const std::string& doing) {
    return "FATAL ERROR, ABORTING: Timed out after 1 s waiting for the instrumentation server "
           "while " +
           doing + ".";
}

Bytes greeterV2() {
    return quvtest::loadClassFile(quvtest::fixtureClassFile("hook-v2", "hook/Greeter"));
}

class TimeoutTest : public jvmtest::JdkServerTest {
  protected:
    JvmRun runHook(const AgentOptions& options) {
        return runCommand(fixtureCommand("hook", "hook.Main", options));
    }

    void expectTimedOut(const JvmRun& r, const std::string& doing) {
        EXPECT_EQ(r.result.exitStatus, 255) << r.result.describe();
        EXPECT_LT(r.result.seconds, kPromptSeconds) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.err, timedOutLine(doing))) << r.result.describe();
        EXPECT_FALSE(hasLine(r.result.out, "greeter v1")) << r.result.describe();
        EXPECT_FALSE(hasLine(r.result.out, "greeter v2")) << r.result.describe();
    }
};

// A stall at each step of the conversation ends the VM within the time-out.
TEST_P(TimeoutTest, StalledServerEndsTheVmWithTheWaitNamed) {
    const Bytes v2 = greeterV2();
    struct Case {
        const char* what;
        HandshakeFault fault;
        ReplyPolicy greeter;
        std::string doing;
    } cases[] = {
        {"handshake", HandshakeFault::stallBeforeHostId(), ReplyPolicy::unchanged(),
         "reading the host id"},
        {"inside the host id", HandshakeFault{HandshakeFault::Kind::StallAfterPrefix, 2},
         ReplyPolicy::unchanged(), "reading the host id"},
        {"configuration block", HandshakeFault::stallInConfig(2), ReplyPolicy::unchanged(),
         "reading the configuration block"},
        {"reply length", HandshakeFault::none(), ReplyPolicy::stallAfter(v2, {5, 7}, 2),
         "reading the length of a class reply"},
        {"class bytes", HandshakeFault::none(), ReplyPolicy::stallAfter(v2, {5, 7}, 4 + 100),
         "reading the class bytes of a class reply"},
        {"method count", HandshakeFault::none(),
         ReplyPolicy::stallAfter(v2, {5, 7}, 4 + v2.size() + 1),
         "reading the method count of a class reply"},
        {"method ids", HandshakeFault::none(),
         ReplyPolicy::stallAfter(v2, {5, 7}, 4 + v2.size() + 4 + 6),
         "reading the method identifiers of a class reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.setHandshakeFault(c.fault);
        server.setConfig(ConfigBlock().skipCore(1).hostBits(8).end().bytes());
        server.setPolicy("hook/Greeter", c.greeter);
        JvmRun r = runCommand(fixtureCommand("hook", "hook.Main", withTimeout("1")));
        expectTimedOut(r, c.doing);
    }
}

// A connect that the server's host never answers (its listen queue is full,
// so the handshake packets are dropped) ends the VM with the address named.
TEST_P(TimeoutTest, ConnectThatIsNeverAnsweredEndsTheVm) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    // Fill the queue: connections that nobody accepts.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    auto cmd =
        jvmtest::agentCommand(jdk().java(), port, withTimeout("1"), "basic", "Hello", {}, 60);
    quvtest::JavaResult r = quvtest::runJava(cmd);
    EXPECT_EQ(r.exitStatus, 255) << r.describe();
    EXPECT_LT(r.seconds, kPromptSeconds) << r.describe();
    EXPECT_TRUE(hasLine(r.err, timedOutLine("connecting to 127.0.0.1:" + std::to_string(port))))
        << r.describe();
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

// One byte every 5 ms for everything the server sends: the replaced class
// alone takes longer than the 1 s time-out, and the program still runs as
// with a fast server, because the time-out bounds each wait, not the reply.
TEST_P(TimeoutTest, SlowButLiveServerKeepsWorking) {
    const Bytes v2 = greeterV2();
    ASSERT_GT(v2.size() * 5, 1000u) << "the reply must take longer than the time-out";
    server.setTrickle(std::chrono::milliseconds(5));
    server.setConfig(ConfigBlock().skipCore(1).hostBits(8).workingSet("slow").end().bytes());
    server.setPolicy("hook/Greeter", ReplyPolicy::replace(v2, {5, 7}));
    JvmRun r = runHook(withTimeout("1"));
    EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_EQ(r.result.err, "") << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "greeter v2")) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "Working set: slow")) << r.result.describe();
    EXPECT_EQ(requestCount(r.conn, "hook/Greeter"), 1u);
}

// The property: echoed at level 1; what is not a whole number of seconds is
// reported at any level and the default stays; 0 waits without limit.
TEST_P(TimeoutTest, PropertyValues) {
    struct Case {
        std::string value;
        std::string level;
        bool reported;
    } cases[] = {
        {"5", "1", false},  {"0", "1", false}, {"abc", "0", true},         {"-1", "1", true},
        {"1.5", "1", true}, {"", "1", true},   {"99999999999", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("agent-timeout=" + c.value);
        JvmRun r = runCommand(fixtureCommand("basic", "Hello", withTimeout(c.value, c.level)));
        EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "hello")) << r.result.describe();
        EXPECT_EQ(hasLine(r.result.out, "Property: agent-timeout=" + c.value), c.level == "1")
            << r.result.describe();
        const std::string error = "ERROR: agent-timeout=" + c.value +
                                  " is not a number of seconds from 0 to 2147483; using 60.";
        EXPECT_EQ(hasLine(r.result.out, error), c.reported) << r.result.describe();
    }
}

// Classes still load on daemon threads while the VM exits and the server
// closes the connection on the flush message: no class goes to the server
// after the flush, and the program's own status is the VM's.
TEST_P(TimeoutTest, ServerClosingOnFlushKeepsTheProgramStatus) {
    server.setCloseOnFlush(true);
    server.setConfig(ConfigBlock().skipCore(1).end().bytes());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        JvmRun r = runCommand(fixtureCommand("linkflush", "LoadsAtExit", withTimeout("5"), {"7"}));
        EXPECT_EQ(r.result.exitStatus, 7) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "exiting with 7")) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "Sent flush")) << r.result.describe();
        EXPECT_EQ(r.result.err, "") << r.result.describe();
        EXPECT_GT(requestCount(r.conn, "Payload"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, TimeoutTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
