// VM start seen from a real JVM: the companion bindings, the start lines,
// and the hand-over of identifiers buffered before the VM could run Java.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

using jvmtest::hasLine;
using jvmtest::lines;
using jvmtest::linesInOrder;
using jvmtest::verbose;
using quvtest::AgentOptions;
using quvtest::JavaResult;
using quvtest::Jdk;
using quvtest::TestServer;

class VMStartJvmTest : public testing::TestWithParam<Jdk> {
  protected:
    // Runs vmstart.Hello under the agent, connected to server.
    JavaResult run(const AgentOptions& options, const std::vector<std::string>& args = {}) {
        return quvtest::runJava(jvmtest::agentCommand(GetParam().java(), server.port(), options,
                                                      "vmstart", "vmstart.Hello", args, 120));
    }

    TestServer server;  // default configuration: just the end code
};

TEST_P(VMStartJvmTest, Level1AnnouncesTheStartInOrder) {
    JavaResult r = run(verbose("1"));
    ASSERT_FALSE(r.timedOut) << r.describe();
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    EXPECT_TRUE(linesInOrder(r.out, {"VMStart", "[AgentReady] nativeAgentLoaded", "VMStart - done",
                                     "Registering 0 buffered traced methods", "hello"}))
        << r.describe();
}

TEST_P(VMStartJvmTest, Level0PrintsNoStartLines) {
    JavaResult r = run(verbose("0"));
    ASSERT_FALSE(r.timedOut) << r.describe();
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    EXPECT_TRUE(linesInOrder(r.out, {"[AgentReady] nativeAgentLoaded", "hello"})) << r.describe();
    for (const auto& line : lines(r.out)) {
        EXPECT_NE(line, "VMStart") << r.describe();
        EXPECT_NE(line, "VMStart - done") << r.describe();
        EXPECT_NE(line.rfind("Registering", 0), 0u) << line;
    }
}

// Without the companion classes the bindings fail, are reported, and leave
// nothing pending that would abort the VM later. A copy of the library
// alone in a directory finds none beside itself to append.
TEST_P(VMStartJvmTest, MissingCompanionClassesAreReportedAndTheProgramRuns) {
    quvtest::TempDir dir("quv-alone");
    const std::string library = dir.file("libquv-agent.so");
    std::filesystem::copy_file(QUV_AGENT_PATH, library);
    AgentOptions options = verbose("1");
    options.agentPath = library;
    options.bootClassPath.reset();
    JavaResult r = run(options);
    ASSERT_FALSE(r.timedOut) << r.describe();
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    EXPECT_TRUE(linesInOrder(r.out, {"Could not load quv/agent/TracedMethods!",
                                     "Could not load quv/agent/AgentReady!", "hello"}))
        << r.describe();
    EXPECT_EQ(r.out.find("appended the companion classes"), std::string::npos) << r.describe();
    // The line after the first names what to put on the boot class path.
    EXPECT_TRUE(linesInOrder(r.out, {"Could not load quv/agent/TracedMethods!",
                                     "quv-agent: the companion classes must be on the boot class "
                                     "path: add -Xbootclasspath/a:<dir>/quv-agent-companion.jar "
                                     "(the jar of the agent's release; in a build tree, "
                                     "build/java/companion)",
                                     "Could not load quv/agent/AgentReady!"}))
        << r.describe();
    EXPECT_FALSE(hasLine(r.out, "[AgentReady] nativeAgentLoaded")) << r.describe();
    // A lookup failure left pending surfaces later as an uncaught exception
    // (or, in a debug VM, as an ExceptionMark assertion).
    EXPECT_EQ(r.err.find("NoClassDefFoundError"), std::string::npos) << r.describe();
    for (const char* crash : {"ExceptionMark", "hs_err", "A fatal error"}) {
        EXPECT_EQ(r.out.find(crash), std::string::npos) << r.describe();
        EXPECT_EQ(r.err.find(crash), std::string::npos) << r.describe();
    }
}

// The classes in a JVM's -Xlog:class+load file.
std::set<std::string> loadedClasses(const std::string& logFile) {
    std::set<std::string> names;
    std::ifstream in(logFile);
    const std::regex line(R"(.*\[class,load\] (\S+) source: .*)");
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) names.insert(m[1]);
    }
    return names;
}

// A silent start, core classes skipped, makes the VM load the companion
// classes and nothing of the JDK's beyond what the program loads without
// the agent, also with the
// companions' output a regular file (whose reading back would open it and
// start the JDK's cleaner thread).
TEST_P(VMStartJvmTest, SilentStartLoadsOnlyTheCompanionClasses) {
    // Core classes skipped: the early class hook of the every-class
    // configuration costs class-data sharing's archived module graph.
    quvtest::ConfigBlock config;
    config.skipCore(1);
    server.setConfig(config.end().bytes());
    quvtest::TempDir dir("quv-classes");
    quvtest::JavaCommand plain;
    plain.java = GetParam().java();
    plain.jvmArgs = {"-Xlog:class+load:file=" + dir.file("plain.log")};
    quvtest::appendClassPath(plain, "vmstart");
    plain.mainClass = "vmstart.Hello";
    ASSERT_EQ(quvtest::runJava(plain).exitStatus, 0);
    const std::set<std::string> without = loadedClasses(dir.file("plain.log"));
    ASSERT_TRUE(without.count("vmstart.Hello")) << dir.file("plain.log");

    for (const bool toFile : {false, true}) {
        AgentOptions options = verbose("0");
        options.bootClassPath.reset();  // as the README runs it
        options.extra = {"-Xlog:class+load:file=" + dir.file("agent.log")};
        if (toFile) options.extra.push_back("-Dagent-output=" + dir.file("out.txt"));
        JavaResult r = run(options);
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        std::vector<std::string> extra;
        for (const auto& name : loadedClasses(dir.file("agent.log")))
            if (!without.count(name)) extra.push_back(name);
        EXPECT_EQ(extra, (std::vector<std::string>{"quv.agent.AgentOutput", "quv.agent.AgentReady",
                                                   "quv.agent.TracedMethods"}))
            << (toFile ? "output to a file" : "output to a pipe");
    }
    std::ifstream out(dir.file("out.txt"));
    const std::string written{std::istreambuf_iterator<char>(out), {}};
    EXPECT_TRUE(hasLine(written, "[AgentReady] nativeAgentLoaded")) << written;
}

// Identifiers the server sends with a class of the primordial phase wait in
// the buffer and reach setTraced right after nativeAgentLoaded; those of a
// later class go there at once.
TEST_P(VMStartJvmTest, BufferedIdentifiersFollowNativeAgentLoaded) {
    // First run: which class reaches the hook before VM start, and its bytes.
    std::string early;
    quvtest::Bytes earlyBytes;
    {
        JavaResult r = run(verbose("1"));
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        for (const auto& line : lines(r.out)) {
            if (line == "VMStart") break;
            const std::string prefix = "Loading (hook) ";
            if (line.rfind(prefix, 0) == 0) early = line.substr(prefix.size());
        }
        ASSERT_FALSE(early.empty()) << "no class reached the hook before VM start\n"
                                    << r.describe();
        ASSERT_TRUE(server.waitForFinished(1, std::chrono::seconds(10)));
        for (const auto& request : server.connection(0).requests) {
            if (request.name == early) earlyBytes = request.classBytes;
        }
        ASSERT_FALSE(earlyBytes.empty()) << early;
    }

    server.setPolicy(early, quvtest::ReplyPolicy::replace(earlyBytes, {5, 7}));
    server.setPolicy(
        "vmstart/Hello",
        quvtest::ReplyPolicy::replace(
            quvtest::loadClassFile(quvtest::fixtureClassFile("vmstart", "vmstart/Hello")), {9}));
    JavaResult r = run(verbose("1"), {"received"});
    ASSERT_FALSE(r.timedOut) << r.describe();
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    EXPECT_TRUE(
        linesInOrder(r.out, {"Buffering 2 traced methods, will register later", "VMStart",
                             "[AgentReady] nativeAgentLoaded", "VMStart - done",
                             "Registering 2 buffered traced methods", "[TracedMethods] setTraced 5",
                             "[TracedMethods] setTraced 7", "Registering 1 traced methods",
                             "[TracedMethods] setTraced 9", "hello", "received 5 7 9"}))
        << "early class " << early << "\n"
        << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Jdks, VMStartJvmTest, testing::ValuesIn(quvtest::availableJdks()),
                         [](const testing::TestParamInfo<Jdk>& p) { return p.param.name; });

}  // namespace
