// The agent's own faults found in the field, one row each: a second copy of
// the library from another path, a child that inherits the process mark,
// agent-output to a FIFO that nobody reads, "%p" in agent-output, appending
// to a file that ends mid-line, a configuration block without end (endless
// and slow), and blanks around the names of the options string.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using jvmtest::hasLine;
using jvmtest::JvmRun;
using quvtest::AgentOptions;
using quvtest::Bytes;

const std::string kAlreadyLoaded = "quv-agent is already loaded in this VM; ignoring this copy";

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class AgentFaultsTest : public jvmtest::JdkServerTest {
  protected:
    JvmRun runHello(const AgentOptions& options,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
        quvtest::JavaCommand cmd = fixtureCommand("basic", "Hello", options);
        cmd.env = std::move(env);
        cmd.timeoutSeconds = 30;
        return runCommand(cmd);
    }
};

// A copy of the library at another path, loaded after the first: it says so
// and stays idle (one connection, one nativeAgentLoaded). A mark inherited
// from a parent process (another process id) does not stop the agent.
TEST_P(AgentFaultsTest, OneAgentPerProcessWhateverTheCopy) {
    quvtest::TempDir dir("quv-copy");
    const std::string copy = dir.file("libquv-agent-copy.so");
    fs::copy_file(QUV_AGENT_PATH, copy);
    {
        AgentOptions options = jvmtest::verbose("1");
        options.extra = {"-agentpath:" + copy};
        JvmRun r = runHello(options);
        const auto out = jvmtest::lines(r.result.out);
        EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_EQ(count(out, kAlreadyLoaded), 1u) << r.result.describe();
        EXPECT_EQ(count(out, "[AgentReady] nativeAgentLoaded"), 1u) << r.result.describe();
        EXPECT_EQ(count(out, "Sent flush"), 1u) << r.result.describe();
        EXPECT_EQ(server.accepted(), 1);
    }
    {
        JvmRun r = runHello(jvmtest::verbose("0"), {{"QUV_AGENT_LOADED_IN", "1"}});
        EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_FALSE(hasLine(r.result.out, kAlreadyLoaded)) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "[AgentReady] nativeAgentLoaded"));
        EXPECT_EQ(server.accepted(), 2) << "the child's agent connects";
    }
}

// A FIFO that nobody reads is refused at once, on standard error, and the
// lines (the companions' too) go to standard output.
TEST_P(AgentFaultsTest, OutputToAFifoWithoutReader) {
    quvtest::TempDir dir("quv-fifo");
    const std::string fifo = dir.file("agent.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    AgentOptions options = jvmtest::verbose("0");
    options.extra = {"-Dagent-output=" + fifo};
    JvmRun r = runHello(options);
    EXPECT_FALSE(r.result.timedOut) << r.result.describe();
    EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_EQ(r.result.err, "quv-agent: cannot open agent-output " + fifo +
                                ": no process reads that FIFO; writing to standard output.\n")
        << r.result.describe();
    EXPECT_TRUE(jvmtest::linesInOrder(
        r.result.out, {"Loading BCI agent - v2.3", "[AgentReady] nativeAgentLoaded", "hello"}))
        << r.result.describe();
}

// "%p" is the process id: one file per JVM, the companions' lines in it too.
// Appending to a file that ends mid-line starts on a new line.
TEST_P(AgentFaultsTest, OutputFileNamedByProcessAndAppendedOnANewLine) {
    quvtest::TempDir dir("quv-out");
    AgentOptions options = jvmtest::verbose("0");
    options.extra = {"-Dagent-output=" + dir.file("agent-%p.log")};
    for (int run = 0; run < 2; ++run) {
        JvmRun r = runHello(options);
        EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
    }
    std::vector<std::string> logs;
    for (auto& e : fs::directory_iterator(dir.path())) logs.push_back(e.path().string());
    ASSERT_EQ(logs.size(), 2u);
    for (const auto& log : logs) {
        const std::string name = fs::path(log).filename().string();
        EXPECT_EQ(name.find_first_not_of("0123456789", 6), name.size() - 4) << name;
        EXPECT_TRUE(jvmtest::linesInOrder(
            fileText(log), {"Loading BCI agent - v2.3", "[AgentReady] nativeAgentLoaded"}))
            << name;
    }

    const std::string shared = dir.file("shared.log");
    std::ofstream(shared) << "the program's last words";
    options.extra = {"-Dagent-output=" + shared};
    JvmRun r = runHello(options);
    EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_EQ(fileText(shared).rfind("the program's last words\nLoading BCI agent - v2.3\n", 0), 0u)
        << fileText(shared);
}

// A configuration block that never ends: bounded by its number of entries,
// and by agent-timeout for the whole block when the bytes come slowly.
TEST_P(AgentFaultsTest, ConfigurationBlockIsBounded) {
    struct Case {
        const char* what;
        Bytes block;
        std::chrono::milliseconds trickle;
        std::string line;
    } cases[] = {
        {"endless entries", Bytes(100000, 1), std::chrono::milliseconds(0),
         "FATAL ERROR, ABORTING: The instrumentation server sent 4096 configuration entries "
         "without ending the block: it is not this protocol."},
        {"slow entries", Bytes(400, 1), std::chrono::milliseconds(5),
         "FATAL ERROR, ABORTING: Timed out after 1 s waiting for the instrumentation server "
         "while reading the configuration block."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.setConfig(c.block);
        server.setTrickle(c.trickle);
        AgentOptions options = jvmtest::verbose("0");
        options.extra = {"-Dagent-timeout=1"};
        JvmRun r = runHello(options);
        EXPECT_FALSE(r.result.timedOut) << r.result.describe();
        EXPECT_EQ(r.result.exitStatus, 255) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.err, c.line)) << r.result.describe();
    }
}

// Blanks around the names of the options string, as people write lists.
TEST_P(AgentFaultsTest, BlanksAroundOptionNames) {
    AgentOptions options;
    options.host.reset();
    options.includePort = false;
    options.agentOptions =
        "collector-host=127.0.0.1, collector-port=" + std::to_string(server.port()) +
        ",\tagent-verbose =1";
    JvmRun r = runHello(options);
    EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "Property: agent-verbose=1")) << r.result.describe();
    EXPECT_EQ(r.result.out.find("unknown agent option"), std::string::npos) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "hello"));
}

INSTANTIATE_TEST_SUITE_P(Jdks, AgentFaultsTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
