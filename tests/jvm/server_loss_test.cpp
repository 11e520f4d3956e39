// agent-on-server-loss in a real JVM: each way a server can be missing or
// fail, at start and in the middle of a run, under both modes. exit ends the
// VM with the fatal line; continue leaves the program running with its
// classes as they are, one line on standard error, nothing stored after the
// loss, and a later run against a healthy server gets its answers and ids.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using jvmtest::hasLine;
using jvmtest::JvmRun;
using jvmtest::lines;
using jvmtest::requestCount;
using quvtest::AgentOptions;
using quvtest::Bytes;
using quvtest::ConfigBlock;
using quvtest::HandshakeFault;
using quvtest::ReplyPolicy;

const std::string kLost = "Lost the connection to the instrumentation server while reading ";
const std::string kStartTail =
    " The program runs without instrumentation (agent-on-server-loss=continue).";
const std::string kMidRunTail =
    " The program runs on without the server: hook/Greeter and every class not in the cache "
    "stay unchanged (agent-on-server-loss=continue).";

Bytes greeterV2() {
    return quvtest::loadClassFile(quvtest::fixtureClassFile("hook-v2", "hook/Greeter"));
}

size_t filesNamed(const std::string& dir, const std::string& stem) {
    size_t n = 0;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    for (auto& e : fs::recursive_directory_iterator(dir))
        n += e.is_regular_file() && e.path().filename().string().rfind(stem, 0) == 0;
    return n;
}

size_t regularFiles(const std::string& dir) { return filesNamed(dir, ""); }

// The count of the summary line's ", <n> left unchanged after the server was
// lost", or -1.
long unchangedAfterLoss(const std::string& out) {
    const std::string tail = " left unchanged after the server was lost";
    const size_t at = out.find(tail);
    if (at == std::string::npos) return -1;
    const size_t start = out.rfind(", ", at);
    return std::stol(out.substr(start + 2, at - start - 2));
}

enum class When { AtStart, MidRun, ServerError };

struct LossCase {
    const char* what;
    When when;
    HandshakeFault fault;
    std::optional<int32_t> hostId;
    ReplyPolicy greeter;
    bool noPort;
    bool refused;
    // The failure's line: after "FATAL ERROR, ABORTING: " in exit mode,
    // after "quv-agent: " in continue mode. {port} stands for the port.
    std::string line;
    bool linePrefixOnly;
};

std::string withPort(std::string text, int port) {
    const std::string mark = "{port}";
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), std::to_string(port));
    return text;
}

class ServerLossTest : public jvmtest::JdkServerTest {
  protected:
    std::vector<LossCase> cases() const {
        const Bytes v2 = greeterV2();
        Bytes negativeCount =
            quvtest::WireWriter().i32(static_cast<int32_t>(v2.size())).raw(v2).i32(-1).bytes();
        const auto none = HandshakeFault::none();
        const auto ok = ReplyPolicy::unchanged();
        return {
            {"port not set",
             When::AtStart,
             none,
             {},
             ok,
             true,
             false,
             "Could not connect. (collector-port is not set)",
             false},
            {"connect refused",
             When::AtStart,
             none,
             {},
             ok,
             false,
             true,
             "Could not connect. (127.0.0.1:{port}: Connection refused)",
             false},
            {"closed before the host id",
             When::AtStart,
             HandshakeFault::closeBeforeHostId(),
             {},
             ok,
             false,
             false,
             "The instrumentation server at 127.0.0.1:{port} closed the connection before the "
             "handshake completed: it may be full, or may refuse this client.",
             false},
            {"host id timed out",
             When::AtStart,
             HandshakeFault::stallBeforeHostId(),
             {},
             ok,
             false,
             false,
             "Timed out after 1 s waiting for the instrumentation server while reading the host "
             "id.",
             false},
            {"configuration cut off",
             When::AtStart,
             HandshakeFault::closeInConfig(1),
             {},
             ok,
             false,
             false,
             kLost + "the configuration block.",
             false},
            {"not this protocol", When::AtStart, none, 0x48545450, ok, false, false,
             "127.0.0.1:{port} is not an instrumentation server (it sent \"HTTP", true},
            {"host id overflow", When::AtStart, none, 300, ok, false, false, "Host id overflow.",
             false},
            {"closed after the length",
             When::MidRun,
             none,
             {},
             ReplyPolicy::closeAfterLength(v2, {5, 7}),
             false,
             false,
             kLost + "the class bytes of a class reply (fread: Connection reset by peer).",
             false},
            {"closed in the ids",
             When::MidRun,
             none,
             {},
             ReplyPolicy::closeInIds(v2, {5, 7}, 1),
             false,
             false,
             kLost + "the method identifiers of a class reply.",
             false},
            {"reply stalled",
             When::MidRun,
             none,
             {},
             ReplyPolicy::stallAfter(v2, {5, 7}, 2),
             false,
             false,
             "Timed out after 1 s waiting for the instrumentation server while reading the "
             "length of a class reply.",
             false},
            {"negative count",
             When::MidRun,
             none,
             {},
             ReplyPolicy::rawReply(negativeCount),
             false,
             false,
             "The instrumentation server sent a negative method count (-1).",
             false},
            {"error reply",
             When::ServerError,
             none,
             {},
             ReplyPolicy::error("no greeter today"),
             false,
             false,
             "no greeter today",
             false},
        };
    }

    // Prepares the server for the case and runs hook.Main against it.
    JvmRun runCase(const LossCase& c, const std::string& mode, const std::string& cacheDir,
                   int* portUsed) {
        server.setHandshakeFault(c.fault);
        server.setHostId(c.hostId.value_or(1));
        server.setConfig(ConfigBlock().skipCore(1).hostBits(8).end().bytes());
        server.clearPolicies();
        server.setPolicy("hook/Greeter", c.greeter);
        AgentOptions options = jvmtest::verbose("1");
        options.cachePath = cacheDir;
        options.includePort = !c.noPort;
        options.extra = {"-Dagent-timeout=1", "-Dagent-on-server-loss=" + mode};
        int port = server.port();
        std::optional<quvtest::TestServer> gone;
        if (c.refused) {
            gone.emplace();
            port = gone->port();
            gone->stop();
        }
        *portUsed = port;
        return runCommand(
            jvmtest::agentCommand(jdk().java(), port, options, "hook", "hook.Main", {}, 60));
    }

    // A healthy server now: the class is asked again (nothing was stored
    // after the loss) and its answer and ids arrive.
    void expectHealthyRunAnswers(const std::string& cacheDir) {
        server.setHandshakeFault(HandshakeFault::none());
        server.setHostId(1);
        server.clearPolicies();
        server.setPolicy("hook/Greeter", ReplyPolicy::replace(greeterV2(), {5, 7}));
        AgentOptions options = jvmtest::verbose("0");
        options.cachePath = cacheDir;
        JvmRun r = runCommand(fixtureCommand("hook", "hook.Main", options));
        EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "greeter v2")) << r.result.describe();
        EXPECT_EQ(jvmtest::tracedIds(r.result.out), (std::multiset<int>{5, 7}))
            << r.result.describe();
        EXPECT_EQ(requestCount(r.conn, "hook/Greeter"), 1u);
    }
};

TEST_P(ServerLossTest, ExitEndsTheVmWithTheFatalLine) {
    for (const LossCase& c : cases()) {
        SCOPED_TRACE(c.what);
        quvtest::TempDir cache("quv-loss-exit");
        int port = 0;
        JvmRun r = runCase(c, "exit", cache.path(), &port);
        EXPECT_EQ(r.result.exitStatus, 255) << r.result.describe();
        const std::string fatal = "FATAL ERROR, ABORTING: " + withPort(c.line, port);
        EXPECT_NE(r.result.err.find(fatal), std::string::npos) << r.result.describe();
        EXPECT_FALSE(hasLine(r.result.out, "greeter v1")) << r.result.describe();
        EXPECT_EQ(filesNamed(cache.path(), "Greeter."), 0u);
    }
}

TEST_P(ServerLossTest, ContinueRunsTheProgramWithoutTheServer) {
    for (const LossCase& c : cases()) {
        SCOPED_TRACE(c.what);
        quvtest::TempDir cache("quv-loss-continue");
        int port = 0;
        JvmRun r = runCase(c, "continue", cache.path(), &port);
        const std::string& out = r.result.out;
        EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_TRUE(jvmtest::linesInOrder(out, {"greeter v1", "inner v1", "plain", "skipped"}))
            << r.result.describe();
        EXPECT_TRUE(hasLine(out, "[AgentReady] nativeAgentLoaded")) << r.result.describe();
        EXPECT_TRUE(jvmtest::tracedIds(out).empty()) << r.result.describe();

        // One line on standard error says what happened.
        const std::vector<std::string> err = lines(r.result.err);
        ASSERT_EQ(err.size(), 1u) << r.result.describe();
        const std::string head = "quv-agent: " + withPort(c.line, port);
        if (c.when != When::ServerError) {
            EXPECT_EQ(err[0].rfind(head, 0), 0u) << r.result.describe();
        }
        if (c.when == When::AtStart && !c.linePrefixOnly) {
            EXPECT_EQ(err[0], head + kStartTail);
        }
        if (c.when == When::AtStart) {
            EXPECT_NE(err[0].find(kStartTail), std::string::npos);
        }
        if (c.when == When::MidRun) {
            EXPECT_EQ(err[0], head + kMidRunTail);
        }
        if (c.when == When::ServerError) {
            EXPECT_EQ(err[0],
                      "quv-agent: the instrumentation server answered hook/Greeter with an error; "
                      "the class stays unchanged. The server said: no greeter today");
        }

        // What reached the server, and what the cache holds.
        EXPECT_EQ(filesNamed(cache.path(), "Greeter."), 0u) << "stored after the loss";
        if (c.when == When::AtStart) {
            EXPECT_TRUE(r.conn.requests.empty());
            EXPECT_EQ(regularFiles(cache.path()), 0u) << "no configuration, no cache";
            EXPECT_FALSE(hasLine(out, "Config done."));
        } else {
            EXPECT_EQ(requestCount(r.conn, "hook/Greeter"), 1u);
        }
        const std::string summaryTail = "left unchanged after the server was lost";
        if (c.when == When::MidRun) {
            // Nothing is asked after the loss, nothing stored, no flush.
            EXPECT_EQ(requestCount(r.conn, "hook/Plain"), 0u);
            EXPECT_EQ(filesNamed(cache.path(), "Plain."), 0u);
            EXPECT_FALSE(r.conn.flushReceived());
            EXPECT_FALSE(hasLine(out, "Sent flush"));
            // Greeter, Outer$Inner, Plain, Skipped and whatever the runtime loads after.
            EXPECT_GE(unchangedAfterLoss(out), 4) << r.result.describe();
        }
        if (c.when == When::ServerError) {
            // The stream is still in step: the later classes are asked and stored.
            EXPECT_EQ(requestCount(r.conn, "hook/Plain"), 1u);
            EXPECT_EQ(filesNamed(cache.path(), "Plain."), 1u);
            EXPECT_TRUE(r.conn.flushReceived());
            EXPECT_EQ(out.find(summaryTail), std::string::npos);
        }
        expectHealthyRunAnswers(cache.path());
    }
}

// The line of a lost server goes to standard error and into the
// agent-output file too, as the fatal line does.
TEST_P(ServerLossTest, LossLineAlsoInTheOutputFile) {
    quvtest::TempDir dir("quv-loss-out");
    server.setConfig(ConfigBlock().skipCore(1).end().bytes());
    server.setHandshakeFault(HandshakeFault::closeInConfig(1));
    AgentOptions options = jvmtest::verbose("0");
    options.extra = {"-Dagent-on-server-loss=continue", "-Dagent-output=" + dir.file("agent.log")};
    JvmRun r = runCommand(fixtureCommand("basic", "Hello", options));
    EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
    const std::string line = "quv-agent: " + kLost + "the configuration block." + kStartTail;
    EXPECT_EQ(r.result.err, line + "\n") << r.result.describe();
    std::ifstream in(dir.file("agent.log"));
    const std::string logged((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(jvmtest::linesInOrder(logged, {"Loading BCI agent - v2.3", line})) << logged;
}

// Eight threads load classes while the server stops answering one: that
// thread waits out agent-timeout, and the threads queued behind it do not
// wait on the socket again: one line, every class defined, no more requests.
TEST_P(ServerLossTest, ThreadsQueuedBehindTheLossDoNotWaitAgain) {
    std::atomic<int> requests{0};
    quvtest::TestServer::Hooks hooks;
    hooks.answer = [&](int, const quvtest::ClassRequest&) -> std::optional<ReplyPolicy> {
        if (++requests == 40) return ReplyPolicy::stall();
        return std::nullopt;
    };
    server.setHooks(hooks);
    server.setConfig(ConfigBlock().skipCore(1).end().bytes());
    AgentOptions options = jvmtest::verbose("1");
    options.extra = {"-Dagent-timeout=2", "-Dagent-on-server-loss=continue"};
    JvmRun r = runCommand(fixtureCommand("hook", "hook.Many", options));
    EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "many ok")) << r.result.describe();
    EXPECT_EQ(lines(r.result.err).size(), 1u) << r.result.describe();
    EXPECT_EQ(requests.load(), 40);
    EXPECT_LT(r.result.seconds, 15) << r.result.describe();
    EXPECT_GE(unchangedAfterLoss(r.result.out), 261) << "the 300 classes less those answered";
}

// Without a server at start the class hook is off before the VM goes on: it
// keeps its AOT cache (JDK 24 on), which a hook that is on would cost.
TEST_P(ServerLossTest, WithoutAServerTheVmKeepsItsAotCache) {
    if (GetParam() == "jdk17") GTEST_SKIP() << "no AOT cache before JDK 24";
    quvtest::TempDir dir("quv-loss-aot");
    quvtest::JavaCommand jar;
    jar.java = jdk().javaHome + "/bin/jar";
    jar.args = {
        "--create", "--file", dir.file("hello.jar"), "-C", quvtest::fixtureClassPath("basic"), "."};
    ASSERT_EQ(quvtest::runJava(jar).exitStatus, 0);
    quvtest::JavaCommand train;
    train.java = jdk().java();
    train.jvmArgs = {"-XX:AOTCacheOutput=" + dir.file("hello.aot"), "-cp", dir.file("hello.jar")};
    train.mainClass = "Hello";
    ASSERT_EQ(quvtest::runJava(train).exitStatus, 0);

    quvtest::TestServer gone;
    const int port = gone.port();
    gone.stop();
    // The boot class path as the cache was made with: no companions.
    AgentOptions options;
    options.bootClassPath.reset();
    options.extra = {"-Dagent-on-server-loss=continue", "-XX:AOTCache=" + dir.file("hello.aot"),
                     "-Xlog:aot=info"};
    quvtest::JavaCommand cmd;
    cmd.java = jdk().java();
    cmd.jvmArgs = quvtest::agentArgs(port, options);
    cmd.jvmArgs.insert(cmd.jvmArgs.end(), {"-cp", dir.file("hello.jar")});
    cmd.mainClass = "Hello";
    const quvtest::JavaResult r = quvtest::runJava(cmd);
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    EXPECT_NE(r.out.find("Using AOT-linked classes: true"), std::string::npos) << r.describe();
    EXPECT_EQ(r.out.find("cannot be used when JVMTI ClassFileLoadHook is in use"),
              std::string::npos)
        << r.describe();
    EXPECT_EQ(r.out.find("is given, but the VM cannot use an AOT cache"), std::string::npos)
        << r.describe();
    EXPECT_TRUE(hasLine(r.out, "hello")) << r.describe();
}

// agent-hook-start=vminit with continue. No server at start: VMInit turns
// no hook on and the index is never read. A server lost in the run: the
// index still answers its classes, and exception capture goes on.
TEST_P(ServerLossTest, HookAtVmInitOutlivesTheServer) {
    quvtest::TempDir dir("quv-loss-vminit");
    // hook/Plain as it is, with id 9; the prefix is no server's.
    const std::string index = dir.file("app.idx");
    std::ofstream(index) << "# quv-agent preinstrumented classes\nprefix=" << std::string(32, '0')
                         << "\n"
                         << jvmtest::md5OfFile(quvtest::fixtureClassFile("hook", "hook/Plain"))
                         << " ids=9 hook/Plain\n";
    const Bytes thrower =
        quvtest::loadClassFile(quvtest::fixtureClassFile("exceptions", "acc/Thrower"));
    struct Case {
        const char* what;
        bool serverAtStart;
        const char* set;
        const char* mainClass;
        std::vector<std::string> args;
        const char* lostAt;    // the class whose reply is cut off
        const char* expected;  // a line of the program's
        std::multiset<int> ids;
    } cases[] = {
        {"no server at start", false, "hook", "hook.Main", {}, nullptr, "plain", {}},
        {"lost in the run, the index", true, "hook", "hook.Main", {}, "hook/Greeter", "plain", {9}},
        {"lost in the run, exception capture",
         true,
         "exceptions",
         "acc.Thrower",
         {"once"},
         "acc/Thrower",
         "thrower done",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.clearPolicies();
        server.setConfig(ConfigBlock().skipCore(1).captureExceptions(1).end().bytes());
        if (c.lostAt != nullptr)
            server.setPolicy(c.lostAt, ReplyPolicy::closeAfterLength(thrower, {5}));
        std::optional<quvtest::TestServer> gone;
        int port = server.port();
        if (!c.serverAtStart) {
            gone.emplace();
            port = gone->port();
            gone->stop();
        }
        AgentOptions options = jvmtest::verbose("1");
        options.extra = {"-Dagent-timeout=1", "-Dagent-on-server-loss=continue",
                         "-Dagent-hook-start=vminit", "-Dagent-preinstrumented=" + index,
                         "-Dquv.receiver.print=each"};
        JvmRun r = runCommand(
            jvmtest::agentCommand(jdk().java(), port, options, c.set, c.mainClass, c.args, 60));
        const std::string& out = r.result.out;
        EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_TRUE(hasLine(out, c.expected)) << r.result.describe();
        ASSERT_EQ(lines(r.result.err).size(), 1u) << r.result.describe();
        EXPECT_EQ(jvmtest::tracedIds(out), c.ids) << r.result.describe();
        const bool hookOn = out.find("VMInit: class hook on") != std::string::npos;
        const bool indexRead = out.find("Preinstrumented index: " + index) != std::string::npos;
        EXPECT_EQ(hookOn, c.serverAtStart) << r.result.describe();
        EXPECT_EQ(indexRead, c.serverAtStart) << r.result.describe();
        if (!c.serverAtStart) {
            EXPECT_NE(r.result.err.find(kStartTail), std::string::npos) << r.result.describe();
            EXPECT_EQ(out.find("Loading (hook)"), std::string::npos) << r.result.describe();
            continue;
        }
        EXPECT_EQ(requestCount(r.conn, c.lostAt), 1u);
        ASSERT_FALSE(r.conn.requests.empty());
        EXPECT_EQ(r.conn.requests.back().name, c.lostAt) << "nothing sent after the loss";
        EXPECT_FALSE(r.conn.flushReceived());
        if (std::string(c.set) == "exceptions") {
            EXPECT_NE(out.find("[ExceptionGeneratedReceiver] work (I)I Lacc/Thrower; "),
                      std::string::npos)
                << r.result.describe();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, ServerLossTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
