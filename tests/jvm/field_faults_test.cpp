// Faults seen where users deploy the agent: loaded twice into one VM, pointed
// at a port that is not an instrumentation server, a burst of exceptions at
// start, and traced methods registered while the program itself prints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

using quvtest::Jdk;

// Runs a real JVM with the agent loaded and compares its exit status, its output and the server's
// record with what is expected. Three tests point the agent at a TestServer, which gets its
// configuration before the JVM starts; the web server test uses FakeHttpResponder, which answers
// from a thread of its own. The port comes from the server object, so that object has to exist
// before the command is built. Output lines are counted whole, so text torn apart or glued
// together does not match.
int countLines(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Answers the first connection on 127.0.0.1 as a web server answers bytes it
// cannot parse, then closes; gives up by itself after a few seconds.
class FakeHttpResponder {
  public:
    // Binds to port 0, so the kernel picks a free port, and getsockname reads back which one. The
    // thread starts last, when fd_ and port_ are set and the socket already listens, so a client
    // may connect as soon as the constructor returns.
    explicit FakeHttpResponder(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no listening socket");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    // Joins before closing, because serveOne still polls and accepts on fd_. If nobody connects,
    // this waits until the 30 second poll runs out.
    ~FakeHttpResponder() {
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    bool answered() const { return answered_; }

  private:
    // Handles one connection at most and returns early, leaving answered_ false, when no client
    // comes or accept fails. What the client sends is not looked at: a single byte is enough to
    // trigger the answer.
    void serveOne() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        pollfd q{c, POLLIN, 0};
        char buf[256];
        if (::poll(&q, 1, 5000) == 1 && ::recv(c, buf, sizeof buf, 0) > 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the whole test process. A short or failed send leaves answered_
            // false.
            answered_ = ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(answer_.size());
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }

    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> answered_{false};
    std::thread thread_;
};

class FieldFaultsJvmTest : public ::testing::TestWithParam<Jdk> {
  protected:
    quvtest::JavaCommand command(int port, const quvtest::AgentOptions& options,
                                 const std::string& set, const std::string& mainClass,
                                 std::vector<std::string> args = {}) const {
        return jvmtest::agentCommand(GetParam().java(), port, options, set, mainClass,
                                     std::move(args), 120);
    }
};

TEST_P(FieldFaultsJvmTest, SecondCopyOfTheAgentStaysIdle) {
    quvtest::TestServer server;
    server.setConfig(quvtest::ConfigBlock().skipCore(1).end().bytes());
    // The reply carries the fixture's own class file, so Hello still prints its line; the ids 41
    // and 42 are what the companion must print, in this order.
    server.setPolicy(
        "Hello",
        quvtest::ReplyPolicy::replace(
            quvtest::loadClassFile(quvtest::fixtureClassFile("basic", "Hello")), {41, 42}));
    quvtest::JavaCommand cmd = command(server.port(), jvmtest::verbose("1"), "basic", "Hello");
    // As launch scripts do: JAVA_TOOL_OPTIONS and the command line each load it.
    cmd.env.push_back({"JAVA_TOOL_OPTIONS", "-agentpath:" QUV_AGENT_PATH});
    cmd.unsetEnv = {"_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"};
    jvmtest::LinedRun run = jvmtest::runLined(cmd);
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
    // Confirms that the VM read the variable, so that a failure further down is about the second
    // copy and not about a variable that was ignored.
    ASSERT_NE(run.result.err.find("Picked up JAVA_TOOL_OPTIONS"), std::string::npos)
        << run.result.describe();

    EXPECT_EQ(countLines(run.lines, "quv-agent is already loaded in this VM; ignoring this copy"),
              1)
        << run.result.describe();
    EXPECT_EQ(countLines(run.lines, "Loading BCI agent - v2.3"), 1) << run.result.describe();
    EXPECT_EQ(countLines(run.lines, "hello"), 1);
    EXPECT_EQ(
        jvmtest::companionLines(run.result.out),
        (std::vector<std::string>{"[AgentReady] nativeAgentLoaded", "[TracedMethods] setTraced 41",
                                  "[TracedMethods] setTraced 42"}))
        << run.result.describe();
    // Waits for the server to finish with the connection before its record is read. A second
    // active copy would show up here as another connection, request or flush.
    ASSERT_TRUE(server.waitForFinished(1, std::chrono::seconds(10)));
    EXPECT_EQ(server.accepted(), 1);
    const quvtest::ConnectionRecord conn = server.connection(0);
    EXPECT_EQ(jvmtest::requestCount(conn, "Hello"), 1u);
    EXPECT_EQ(conn.flushCount, 1);
}

TEST_P(FieldFaultsJvmTest, WebServerIsNamedAsNotAnInstrumentationServer) {
    FakeHttpResponder http(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n");
    jvmtest::LinedRun run =
        jvmtest::runLined(command(http.port(), jvmtest::verbose("0"), "basic", "Hello"));
    EXPECT_TRUE(http.answered());
    EXPECT_EQ(run.result.exitStatus, 255) << run.result.describe();
    // The agent is expected to quote just the first line of the answer, with CR and LF written as
    // backslash escapes and dots for the rest. Comparing all of stderr also rules out further
    // messages.
    const std::string expected = "FATAL ERROR, ABORTING: 127.0.0.1:" + std::to_string(http.port()) +
                                 " is not an instrumentation server (it sent \"HTTP/1.1 400 Bad "
                                 "Request\\r\\n...\")\n";
    EXPECT_EQ(run.result.err, expected) << run.result.describe();
    EXPECT_EQ(countLines(run.lines, "hello"), 0);
}

TEST_P(FieldFaultsJvmTest, BurstOfExceptionsRightAfterStartIsReportedWhole) {
    quvtest::TestServer server;
    server.setHostId(1);
    server.setConfig(quvtest::ConfigBlock().skipCore(1).captureExceptions(1).end().bytes());
    quvtest::AgentOptions options = jvmtest::verbose("0");
    options.extra.push_back("-Dquv.receiver.print=each");
    jvmtest::LinedRun run =
        jvmtest::runLined(command(server.port(), options, "exceptions", "acc.Burst"));
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe().substr(0, 4000);
    EXPECT_EQ(countLines(run.lines, "burst done 8000"), 1);
    const std::regex report(
        R"(\[ExceptionGeneratedReceiver\] burst \(I\)I Lacc/Burst; \d+ java\.lang\.IllegalStateException)");
    int reports = 0;
    // regex_match has to cover the entire line, so two reports run together count as none; a match
    // adds 1.
    for (const auto& l : run.lines) reports += std::regex_match(l, report);
    EXPECT_EQ(reports, 8000);
}

TEST_P(FieldFaultsJvmTest, TracedMethodsRegisteredInsideTheProgramsPrintLeaveItWhole) {
    quvtest::TestServer server;
    server.setConfig(quvtest::ConfigBlock().skipCore(1).end().bytes());
    server.setPolicy(
        "torn/Late",
        quvtest::ReplyPolicy::replace(
            quvtest::loadClassFile(quvtest::fixtureClassFile("torn", "torn/Late")), {7}));
    jvmtest::LinedRun run =
        jvmtest::runLined(command(server.port(), jvmtest::verbose("0"), "torn", "torn.Main"));
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
    std::vector<std::string> printed;  // the program's lines and the companions'
    for (const auto& l : run.lines) {
        // Tests only how a line starts, so a torn one such as "program li[TracedMethods] setTraced
        // 7" is still kept and makes the comparison fail.
        if (l.rfind("[", 0) == 0 || l.rfind("program", 0) == 0) printed.push_back(l);
    }
    EXPECT_EQ(printed, (std::vector<std::string>{"[AgentReady] nativeAgentLoaded",
                                                 "[TracedMethods] setTraced 7", "program line one",
                                                 "program line two"}))
        << run.result.describe();
}

// Runs the tests once per JDK found, with the JDK's name as the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Jdks, FieldFaultsJvmTest, ::testing::ValuesIn(quvtest::availableJdks()),
                         [](const testing::TestParamInfo<Jdk>& p) { return p.param.name; });

}  // namespace
