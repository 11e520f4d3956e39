// Exception capture on programs and tools as users run them: a program that
// survives StackOverflowError and OutOfMemoryError survives them with the
// agent too, also when one of them is the first exception reported; the
// class-loading methods of today's JDKs raise nothing fatal inside a
// receiver and the agent adds no lines to the program's output; classes load
// at the very end of a thread's stack as without the agent; and a fatal
// exit from one thread while others load classes and report exceptions ends
// the process cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

using quvtest::Jdk;

quvtest::TestServer& captureServer(quvtest::TestServer& server) {
    server.setHostId(1);
    quvtest::ConfigBlock config;
    config.skipCore(1).captureExceptions(1);
    server.setConfig(config.end().bytes());
    return server;
}

int countLine(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
}

class SickProgramTest : public ::testing::TestWithParam<Jdk> {};

// Each case fails on an agent that escalates a report it has no stack or
// heap for (the VM aborts), or that gives up binding the receiver when the
// first reportable exception is one of those errors ("normal not reported").
TEST_P(SickProgramTest, CaughtStackOverflowAndOutOfMemoryRunAsWithoutTheAgent) {
    const std::vector<std::string> smallHeap = {"-Xmx32m", "-XX:+UseSerialGC"};
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::vector<std::string> jvmArgs;
    } cases[] = {
        {"stack overflow after a report", {"normal", "sof", "normal"}, {}},
        {"heap exhausted after a report", {"normal", "oom", "normal"}, smallHeap},
        {"stack overflow first", {"sof", "normal", "sof", "normal"}, {}},
        {"heap exhausted first", {"oom", "normal", "oom", "normal"}, smallHeap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        quvtest::TestServer server;
        captureServer(server);
        quvtest::AgentOptions options = jvmtest::verbose("0");
        options.extra = c.jvmArgs;
        options.extra.push_back("-Dquv.test.receiver=quiet");
        options.extra.push_back("-XX:-CreateCoredumpOnCrash");
        jvmtest::LinedRun run =
            jvmtest::runLined(jvmtest::agentCommand(GetParam().java(), server.port(), options,
                                                    "exceptions-sick", "sick.Sick", c.steps, 120));
        EXPECT_FALSE(run.result.timedOut);
        EXPECT_EQ(run.result.exitStatus, 0) << run.result.describe();
        std::vector<std::string> expected;
        for (const auto& step : c.steps) {
            expected.push_back(step == "normal" ? "normal reported" : step + " caught");
        }
        expected.push_back("sick done");
        EXPECT_TRUE(jvmtest::linesInOrder(run.result.out, expected)) << run.result.describe();
        EXPECT_EQ(countLine(run.lines, "normal not reported"), 0) << run.result.describe();
        EXPECT_EQ(run.result.out.find("Could not"), std::string::npos) << run.result.describe();
        EXPECT_EQ(run.result.err.find("FATAL"), std::string::npos) << run.result.describe();
    }
}

// With capture on and no verbosity asked for, standard output holds the
// start-up lines, the companion classes' lines and the program's own: here a
// small program, and javac compiling a file (many exceptions, service
// loading, module layers).
TEST_P(SickProgramTest, SilentAgentAddsNothingToTheProgramsOutput) {
    quvtest::TempDir dir("quv-exc-silent");
    struct Case {
        const char* what;
        quvtest::JavaCommand cmd;
        std::vector<std::string> programLines;
    };
    quvtest::TestServer server;
    captureServer(server);
    quvtest::AgentOptions options;  // no agent-verbose
    options.extra = {"-XX:-CreateCoredumpOnCrash"};

    quvtest::JavaCommand thrower = jvmtest::agentCommand(
        GetParam().java(), server.port(), options, "exceptions", "acc.Thrower", {"once"}, 120);
    quvtest::JavaCommand javac;
    javac.java = GetParam().java();
    javac.jvmArgs = quvtest::agentArgs(server.port(), options);
    javac.jvmArgs.push_back("-m");
    javac.jvmArgs.push_back("jdk.compiler/com.sun.tools.javac.Main");
    {
        std::ofstream source(dir.file("Hello.java"));
        source << "class Hello { public static void main(String[] a) { "
                  "System.out.println(a.length); } }\n";
    }
    javac.args = {"-d", dir.path(), dir.file("Hello.java")};
    javac.timeoutSeconds = 120;

    Case cases[] = {
        {"small program", thrower, {"caught 1", "thrower done"}},
        {"javac", javac, {}},
    };
    const std::set<std::string> startup = {"Loading BCI agent - v2.3",
                                           "agent-verbose property not specified, going silent."};
    const std::regex countLine(R"(\[ExceptionGeneratedReceiver\] \d+ exceptions? reported)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        jvmtest::LinedRun run = jvmtest::runLined(c.cmd);
        ASSERT_FALSE(run.result.timedOut);
        ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
        std::vector<std::string> program;
        int counts = 0;
        for (const auto& line : run.lines) {
            if (startup.count(line) != 0 || line == "[AgentReady] nativeAgentLoaded") continue;
            if (std::regex_match(line, countLine)) {
                ++counts;
                continue;
            }
            program.push_back(line);
        }
        EXPECT_EQ(program, c.programLines) << run.result.describe();
        EXPECT_EQ(counts, 1) << "the receiver's count, once at exit\n" << run.result.describe();
        EXPECT_EQ(run.result.err, "") << run.result.describe();
    }
}

// The receiver loads a class through a new URL class loader whose parent,
// the application class loader, lacks it: the parent throws
// ClassNotFoundException in the normal course, inside the report.
TEST_P(SickProgramTest, ReceiverLoadingThroughAUrlClassLoaderIsNotFatal) {
    quvtest::TestServer server;
    captureServer(server);
    quvtest::AgentOptions options = jvmtest::verbose("0");
    options.extra = {"-Dquv.test.receiver=load-class-via-URLClassLoader",
                     "-Dquv.test.receiver.dir=" + quvtest::fixtureClassPath("exceptions-plugin"),
                     "-Dquv.test.receiver.class=plug.Plugin", "-Dquv.receiver.print=each",
                     "-XX:-CreateCoredumpOnCrash"};
    jvmtest::LinedRun run =
        jvmtest::runLined(jvmtest::agentCommand(GetParam().java(), server.port(), options,
                                                "exceptions", "acc.Thrower", {"times", "3"}, 120));
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
    EXPECT_GE(countLine(run.lines, "[ExceptionGeneratedReceiver] loaded plug.Plugin"), 3)
        << run.result.describe();
    EXPECT_EQ(countLine(run.lines, "[ExceptionGeneratedReceiver] could not load plug.Plugin"), 0);
    EXPECT_EQ(run.result.err.find("FATAL"), std::string::npos) << run.result.describe();
    EXPECT_EQ(countLine(run.lines, "thrower done"), 1);
}

// Classes loaded as near the end of a thread's stack as a load can get,
// replaced by the server with traced methods, from a cold and then a warm
// cache: the class hook runs on whatever stack the VM leaves it, and the
// program runs as without the agent. setTraced, called there, fails for want
// of stack: no identifier is lost (they go again with the next class loaded)
// and nothing is printed for it.
TEST_P(SickProgramTest, ClassLoadsAtTheEndOfTheStackRunAsWithoutTheAgent) {
    quvtest::TestServer server;
    captureServer(server);
    server.setRecordRaw(false);
    constexpr int kClasses = 40;
    for (int i = 0; i < kClasses; ++i) {
        const std::string name =
            std::string("sick/Edge$C") + (i < 10 ? "0" : "") + std::to_string(i);
        server.setPolicy(
            name, quvtest::ReplyPolicy::replace(
                      quvtest::loadClassFile(quvtest::fixtureClassFile("exceptions-sick", name)),
                      {900 + i}));
    }
    quvtest::TempDir cache("quv-edge-cache");
    // The first round, at verbosity 1, also shows that the case was met:
    // identifiers that waited are delivered later, in a batch of their own.
    const struct {
        const char* what;
        const char* verbosity;
    } rounds[] = {{"cold cache", "1"}, {"warm cache", "0"}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.what);
        quvtest::AgentOptions options = jvmtest::verbose(round.verbosity);
        options.cachePath = cache.path();
        options.extra = {"-Dquv.test.receiver=quiet", "-XX:-CreateCoredumpOnCrash"};
        jvmtest::LinedRun run = jvmtest::runLined(jvmtest::agentCommand(
            GetParam().java(), server.port(), options, "exceptions-sick", "sick.Edge", {}, 120));
        EXPECT_FALSE(run.result.timedOut);
        ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe().substr(0, 4000);
        EXPECT_NE(run.result.out.find("edge loaded 40"), std::string::npos)
            << run.result.describe().substr(0, 4000);
        // Each at least once: a setTraced that ran out of stack after its
        // work is called again. Read from the whole output, since a line cut
        // short by the overflow may run into the next.
        const std::regex tracedLine("\\[TracedMethods\\] setTraced (9[0-9][0-9])");
        std::set<std::string> traced;
        for (std::sregex_iterator it(run.result.out.begin(), run.result.out.end(), tracedLine), end;
             it != end; ++it) {
            traced.insert((*it)[1]);
        }
        EXPECT_EQ(traced.size(), size_t{kClasses}) << run.result.describe().substr(0, 4000);
        if (std::string(round.verbosity) == "1") {
            const std::regex waited("Registering [1-9][0-9]* buffered traced methods");
            const size_t started = run.result.out.find("VMStart - done");
            ASSERT_NE(started, std::string::npos);
            EXPECT_TRUE(std::regex_search(run.result.out.substr(started), waited))
                << "no identifier waited: the case was not met";
        }
        EXPECT_EQ(run.result.err, "") << run.result.describe().substr(0, 4000);
    }
}

// One thread ends the process through a fatal exit while others keep loading
// classes (with traced methods) and reporting exceptions: exit() runs static
// destructors under their feet. Every run must end with the fatal status,
// never with a crash (134, 139).
TEST_P(SickProgramTest, FatalExitWhileOtherThreadsWorkEndsCleanly) {
    const std::string probe =
        quvtest::fixtureClassFile("exceptions-sick", "sick/Probe");  // answered as it is, with ids
    constexpr int kRuns = 8;
    int crashes = 0;
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        quvtest::TestServer server;
        captureServer(server);
        server.setRecordRaw(false);
        server.setPolicy("sick/Probe",
                         quvtest::ReplyPolicy::replace(quvtest::loadClassFile(probe), {11, 12}));
        server.setPolicy("sick/Fatal", quvtest::ReplyPolicy::error("the race is over"));
        quvtest::AgentOptions options = jvmtest::verbose("0");
        options.extra = {"-Dquv.test.receiver=quiet", "-XX:-CreateCoredumpOnCrash"};
        // Delays spread the exit over different moments of the workers' work.
        quvtest::JavaResult r = quvtest::runJava(
            jvmtest::agentCommand(GetParam().java(), server.port(), options, "exceptions-sick",
                                  "sick.ExitRace", {"4", std::to_string(50 + 15 * i)}, 60));
        ASSERT_FALSE(r.timedOut) << r.describe();
        if (r.exitStatus != 255) ++crashes;
        EXPECT_EQ(r.exitStatus, 255) << r.describe().substr(0, 4000);
        EXPECT_NE(r.err.find("the race is over"), std::string::npos)
            << r.describe().substr(0, 4000);
        if (crashes > 2) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, SickProgramTest, ::testing::ValuesIn(quvtest::availableJdks()),
                         [](const testing::TestParamInfo<Jdk>& p) { return p.param.name; });

}  // namespace
