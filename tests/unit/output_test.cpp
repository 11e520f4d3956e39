/*
 * Sends the agent's printed lines to a file, stderr or stdout and reads them back from there.
 * setAgentOutput chooses the target and returns an empty string, or the reason when a file cannot
 * be opened; agent_puts and agent_printf then write to it. The target belongs to the whole
 * process, so the fixture puts stdout back after each test. The last test dies in a child process
 * to show that a fatal line reaches both stderr and the file.
 */
#include "base/output.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fatal.h"
#include "fatal_exit.h"
#include "platform/os.h"

namespace fs = boost::filesystem;

namespace {

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as empty.
std::string contents(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class AgentOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("quv-output-%%%%-%%%%");
        fs::create_directories(dir);
    }
    void TearDown() override {
        // Comes before the removal, so that the output no longer points into a directory that is
        // about to go.
        setAgentOutput("stdout");
        fs::remove_all(dir);
    }
    fs::path dir;
};

TEST_F(AgentOutput, FileCreatedThenAppendedLineByLine) {
    const fs::path file = dir / "agent.log";
    ASSERT_EQ(setAgentOutput(file.string().c_str()), "");
    EXPECT_NE(agentOutputFile(), nullptr);
    agent_puts("one");
    // Each line is in the file as soon as it is printed.
    EXPECT_EQ(contents(file), "one\n");
    agent_printf("two %d\n", 2);
    EXPECT_EQ(contents(file), "one\ntwo 2\n");

    ASSERT_EQ(setAgentOutput(file.string().c_str()), "");  // a second run appends
    agent_puts("three");
    EXPECT_EQ(contents(file), "one\ntwo 2\nthree\n");
}

// "%p" is the process id; a file that ends mid-line gets a line end first.
TEST_F(AgentOutput, ProcessIdInTheNameAndAppendedOnANewLine) {
    const std::string pid = std::to_string(currentProcessId());
    EXPECT_EQ(withProcessId("a-%p.log"), "a-" + pid + ".log");
    EXPECT_EQ(withProcessId("%p%p%"), pid + pid + "%");
    // Only %p is replaced; any other percent sign stays as written.
    EXPECT_EQ(withProcessId("%d%"), "%d%");

    const fs::path file = dir / "agent.log";
    // The temporary stream closes at the end of the statement, so the partial line is on disk
    // before the agent opens the file.
    std::ofstream(file.string(), std::ios::binary) << "partial";
    ASSERT_EQ(setAgentOutput(file.string().c_str()), "");
    agent_puts("next");
    EXPECT_EQ(contents(file), "partial\nnext\n");
    ASSERT_EQ(setAgentOutput((dir / "p-%p.log").string().c_str()), "");
    EXPECT_EQ(agentOutputTarget(), (dir / ("p-" + pid + ".log")).string());
    agent_puts("mine");
    EXPECT_EQ(contents(dir / ("p-" + pid + ".log")), "mine\n");
}

TEST_F(AgentOutput, StreamsByName) {
    ASSERT_EQ(setAgentOutput("stderr"), "");
    EXPECT_EQ(agentOutputFile(), nullptr);
    testing::internal::CaptureStderr();
    agent_puts("to stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");

    ASSERT_EQ(setAgentOutput("stdout"), "");
    testing::internal::CaptureStdout();
    agent_puts("to stdout");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
}

TEST_F(AgentOutput, UnopenableFileGivesTheReasonAndStdout) {
    // One path lies in a directory that does not exist, the other is itself a directory.
    for (const fs::path& bad : {dir / "missing" / "agent.log", dir}) {
        EXPECT_NE(setAgentOutput(bad.string().c_str()), "") << bad;
        EXPECT_EQ(agentOutputFile(), nullptr);
        testing::internal::CaptureStdout();
        agent_puts("still printed");
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "still printed\n");
    }
}

TEST_F(AgentOutput, FatalLineOnStderrAndInTheFile) {
#if defined(_WIN32)
    // There the dying statement runs in a new process, whose fixture has a
    // directory of its own: the file cannot be read back here.
    GTEST_SKIP() << "death tests re-run the fixture";
#endif
    const fs::path file = dir / "agent.log";
    // The block runs in a child process, so this process keeps its own target and only reads the
    // file afterwards.
    EXPECT_EXIT(
        {
            setAgentOutput(file.string().c_str());
            agent_puts("before");
            fatal_error("Could not connect.");
        },
        fatalExitStatus(), "FATAL ERROR, ABORTING: Could not connect.");
    EXPECT_EQ(contents(file), "before\nFATAL ERROR, ABORTING: Could not connect.\n");
}

}  // namespace
