// quv-server as a user runs it: the README's commands exactly as written
// (port and JDK substituted), class substitution from a directory and
// recording of the classes received, with real JVMs; and bad clients
// against the program itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "loopback_client.h"
#include "protocol/codec.h"
#include "test_server.h"

#ifndef QUV_SOURCE_DIR
#error "QUV_SOURCE_DIR must name the source tree"
#endif

namespace {

namespace fs = std::filesystem;
using jvmtest::hasLine;
using jvmtest::lines;
using quvtest::Bytes;
using Clock = std::chrono::steady_clock;

// Runs quv-server as a child process, reads its port and its log from the pipe, and compares that
// log with what Java programs or raw sockets got back. Most commands ask for port 0, so started()
// has to parse the listening line before a client can connect. stop() comes before the final look
// at output(), since it drains what the server printed while ending. The per-JDK tests build their
// commands from the README's blocks; the others speak the wire protocol through LoopbackClient and
// watch memory, threads and CPU time under /proc.
const std::string kSourceDir = QUV_SOURCE_DIR;
const std::string kBuildDir = QUV_BUILD_DIR;

// The command in the sh block after "<!-- try:NAME -->" in the README.
std::string readmeCommand(const std::string& name) {
    std::ifstream in(kSourceDir + "/README.md");
    std::string line;
    // Stops at the marker, which must be the whole line, or at the end of the file. In the second
    // case the next getline fails too, so a missing marker and a missing sh fence both give "",
    // which the tests check for.
    while (std::getline(in, line) && line != "<!-- try:" + name + " -->") {
    }
    if (!std::getline(in, line) || line != "```sh") return "";
    std::string command;
    while (std::getline(in, line) && line != "```") {
        if (line.empty() || line[0] == '#') continue;
        // Continuation lines are joined without a newline: "java \" followed by "  -cp x" becomes
        // "java   -cp x". The space before the backslash or the indent of the next line keeps the
        // words apart.
        if (!line.empty() && line.back() == '\\') line.pop_back();
        command += line;
    }
    return command;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// ends as well: " -cp " can become " -Dx=y -cp ". The searched text must not be empty, as it would
// be found again at each position.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The README's paths are relative to the source tree with the build in
// build/; a build elsewhere is substituted.
std::string localBuild(std::string command) {
    // Compares the directories themselves, not their spelling, so a build/ that is a link to the
    // build directory counts as the same.
    if (fs::equivalent(kBuildDir, kSourceDir + "/build")) return command;
    // The quoted "$PWD" form goes first, with its quotes. A command that starts with build/ has no
    // space in front, so it needs its own step: substr(5) keeps the slash, and "build/quv-server"
    // becomes the build directory plus "/quv-server".
    command = replaceAll(command, "\"$PWD\"/build/", kBuildDir + "/");
    if (command.rfind("build/", 0) == 0) command = kBuildDir + command.substr(5);
    return replaceAll(command, " build/", " " + kBuildDir + "/");
}

// A program run through bash in the source tree, in its own process group,
// its output (both streams) read as it comes.
class Background {
  public:
    explicit Background(const std::string& command) {
        // Close-on-exec applies to these two descriptors but not to the copies that dup2 makes as
        // 1 and 2. The program therefore holds the pipe just through its output streams, and the
        // reader sees the end of output once those are closed.
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        // Parent and child both call setpgid, so the group exists whichever of them runs first and
        // the destructor can signal it by the negative pid.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(p[1], 1);
            ::dup2(p[1], 2);
            // Input comes from /dev/null, so the program cannot wait for or take input meant for
            // the test run.
            int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0) ::dup2(devNull, 0);
            // The README's relative paths and $PWD need the source tree as the working directory.
            // If chdir or exec fails, the child leaves with 127 through _exit, which skips the
            // exit handlers and stream buffers copied from the test process.
            if (::chdir(kSourceDir.c_str()) == 0) {
                ::execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        ::close(p[1]);
        fd_ = p[0];
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Background() {
        // Reached with a live child when an assertion left the test before stop(), or when stop()
        // gave up. SIGKILL goes to the whole group, so programs that bash started end too, and
        // waitpid then removes the zombie.
        if (pid_ > 0 && !reaped_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Reads until a line matches, the output ends or the time is up.
    std::smatch waitForLine(const std::regex& re, std::chrono::milliseconds timeout) {
        // One deadline covers all the reads: each poll gets the time that is left, so a program
        // that keeps printing other lines cannot extend the wait.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            std::smatch m;
            // Scans the output from its start on each pass, so a line that arrived before the call
            // is found at once. The returned match points into matched_ and holds until the next
            // call; started() copies each value out before it waits again.
            for (auto& line : lines(out_)) {
                // Kept in a member so the match's iterators stay valid.
                matched_ = line;
                if (std::regex_search(matched_, m, re)) return m;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Time up and end of output both give an empty match, which callers test with empty()
            // or size().
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return {};
        }
    }

    // Reads until n lines match, the output ends or the time is up.
    bool waitUntilCount(const std::regex& re, size_t n, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            size_t found = 0;
            for (auto& line : lines(out_)) found += std::regex_search(line, re);
            if (found >= n) return true;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
        }
    }

    // Sends the signal and waits (bounded) for the exit; the exit status, or -1.
    int stop(int signal) {
        ::kill(pid_, signal);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        // Output is read between the checks, as a program that prints a lot while shutting down
        // would otherwise block on a full pipe and not exit. After 10 seconds the result is -1 and
        // reaped_ stays false, which leaves the kill to the destructor.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) return -1;
            readSome(20);
        }
        reaped_ = true;
        // What the program wrote just before it ended may still be in the pipe. This reads on
        // until the end of output, or until 100 ms pass with nothing new.
        while (readSome(100)) {
        }
        // Death by a signal is reported as a shell does it, for example 128 + 9 = 137 for SIGKILL,
        // so it cannot pass for the exit status 0 that the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& output() const { return out_; }
    pid_t pid() const { return pid_; }
    // Takes in what the program printed so far, without waiting.
    void poll() {
        while (readSome(0)) {
        }
    }

  private:
    // False at end of output or when nothing came within the wait.
    bool readSome(int waitMs) {
        if (fd_ < 0) return false;
        pollfd pfd{fd_, POLLIN, 0};
        // A timeout and a poll error both count as nothing read. A hang-up makes poll return a
        // positive number, so the read below then sees the end of output.
        if (::poll(&pfd, 1, waitMs) <= 0) return false;
        char buf[8192];
        ssize_t k = ::read(fd_, buf, sizeof buf);
        if (k <= 0) {
            ::close(fd_);
            // Marks the output as ended: later calls return false at once, and the destructor does
            // not close the descriptor twice.
            fd_ = -1;
            return false;
        }
        out_.append(buf, static_cast<size_t>(k));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    // Set once waitpid has collected the child. Its pid may belong to another process from then
    // on, so the destructor must not signal it.
    bool reaped_ = false;
    // Everything read so far. Nothing is removed from it, so after stop() it holds the log from
    // the first line.
    std::string out_;
    std::string matched_;
};

// A started quv-server: its port and the java options it printed.
struct Started {
    // Stays 0 when the listening line did not come in time, which is why callers assert that it is
    // above 0.
    int port = 0;
    std::string javaOptions;
};

Started started(Background& server) {
    Started s;
    auto listening = server.waitForLine(std::regex(R"(^quv-server listening on [0-9.]+:(\d+)$)"),
                                        std::chrono::seconds(10));
    // Without a port the options line is not waited for. A missing options line leaves javaOptions
    // empty but keeps the port, which is enough for the tests that pass their own options.
    if (listening.empty()) return s;
    s.port = std::stoi(listening[1]);
    auto options =
        server.waitForLine(std::regex(R"(^  (-agentpath:.*)$)"), std::chrono::seconds(5));
    if (!options.empty()) s.javaOptions = options[1];
    return s;
}

// The README's server command with a free port instead of the fixed one.
std::string serverCommand(const std::string& readmeName) {
    std::string command = localBuild(readmeCommand(readmeName));
    // With port 0 the system picks a free port, so a fixed port in use elsewhere does not matter.
    // The number is known once started() has read it from the output.
    return replaceAll(command, "--port 4711", "--port 0");
}

// A java command line for bash, with the JDK's java and the server's port.
std::string javaCommand(std::string command, const quvtest::Jdk& jdk, int port) {
    // Replaces just a leading "java " and keeps its space: with substr(4), "java -cp x" becomes
    // the JDK's java path plus " -cp x".
    if (command.rfind("java ", 0) == 0) command = jdk.java() + command.substr(4);
    return replaceAll(localBuild(command), "-Dcollector-port=4711",
                      "-Dcollector-port=" + std::to_string(port));
}

quvtest::JavaResult runBash(const std::string& command) {
    quvtest::JavaCommand cmd;
    // The Java runner starts the program it is given, so bash gets the same time limit and
    // separate capture of both output streams as a JVM run.
    cmd.java = "/bin/bash";
    cmd.args = {"-c", command};
    cmd.workDir = kSourceDir;
    cmd.timeoutSeconds = 60;
    return quvtest::runJava(cmd);
}

// The command without any of the agent's options.
std::string withoutAgent(const std::string& command) {
    // Splits at white space without regard to quotes and joins the words with single spaces: "java
    // -agentpath:a -cp b Main" becomes "java -cp b Main". The first space of the result thus
    // follows the java path, which the pasted command relies on.
    std::istringstream in(command);
    std::string word, out;
    while (in >> word) {
        if (word.rfind("-agentpath:", 0) == 0 || word.rfind("-Dcollector-", 0) == 0 ||
            word.rfind("-Xbootclasspath/a:", 0) == 0)
            continue;
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

// Standard output less the agent's start-up lines at verbosity 0.
std::string programLines(const std::string& out) {
    std::string kept;
    for (auto& line : lines(out)) {
        if (line == "Loading BCI agent - v2.3" ||
            line == "agent-verbose property not specified, going silent." ||
            line == "[AgentReady] nativeAgentLoaded")
            continue;
        // Each kept line gets a newline, so the result equals the plain run's output only if that
        // output ends with one as well.
        kept += line + "\n";
    }
    return kept;
}

struct Summary {
    int received = -1, answered = -1, replaced = -1;
};

// The summary lines of the server's output, in order.
std::vector<Summary> summaries(const std::string& output) {
    std::vector<Summary> all;
    // regex_match needs the whole line, so a connection that ended with a protocol error adds no
    // entry, and the size of the result is the number of connections that finished normally. "450
    // classes received, 449 answered (1 replaced)" gives {450, 449, 1}.
    const std::regex re(
        R"(^\[conn \d+\] "[^"]*" finished: (\d+) classes received, (\d+) answered \((\d+) replaced\), \d+ bytes in, \d+ bytes out, [0-9.]+ s$)");
    for (auto& line : lines(output)) {
        std::smatch m;
        if (std::regex_match(line, m, re))
            all.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])});
    }
    return all;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class QuvServerTest : public ::testing::TestWithParam<std::string> {
  protected:
    quvtest::Jdk jdk() const { return jvmtest::jdkNamed(GetParam()); }
};

TEST_P(QuvServerTest, ReadmeCommandsRunTheProgramUnchangedAndTheServerSeesItsClasses) {
    const std::string serverCmd = readmeCommand("server");
    const std::string programCmd = readmeCommand("program");
    ASSERT_NE(serverCmd, "");
    ASSERT_NE(programCmd, "");
    // serverCommand() and javaCommand() search for exactly these texts. With another port in the
    // README they would replace nothing, and the program would try a fixed port on which this
    // server does not listen.
    ASSERT_TRUE(contains(serverCmd, "--port 4711") && contains(programCmd, "-Dcollector-port=4711"))
        << "the README's two commands must agree on the port";

    Background server(serverCommand("server"));
    Started s = started(server);
    ASSERT_GT(s.port, 0) << server.output();
    ASSERT_NE(s.javaOptions, "") << server.output();

    const std::string program = javaCommand(programCmd, jdk(), s.port);
    // The same command without the agent gives the reference output for both runs below.
    quvtest::JavaResult plain = runBash(withoutAgent(program));
    ASSERT_EQ(plain.exitStatus, 0) << plain.describe();
    ASSERT_TRUE(contains(plain.out, "[hello] ")) << plain.describe();

    // The README's command, then the printed options pasted into the same command.
    const std::string pasted = withoutAgent(program);
    // The first space ends the java path. The printed options go in there, ahead of the main
    // class, since the JVM takes options just from that place; the remainder still starts with its
    // own space.
    const size_t afterJava = pasted.find(' ');
    const std::string runs[] = {
        program, pasted.substr(0, afterJava) + " " + s.javaOptions + pasted.substr(afterJava)};
    for (const auto& command : runs) {
        SCOPED_TRACE(command);
        quvtest::JavaResult r = runBash(command);
        EXPECT_EQ(r.exitStatus, 0) << r.describe();
        EXPECT_TRUE(hasLine(r.out, "Loading BCI agent - v2.3")) << r.describe();
        // Only the known start-up lines are taken out, so one more line from the agent on standard
        // output makes this fail. Standard error has to match with nothing removed.
        EXPECT_EQ(programLines(r.out), plain.out);
        EXPECT_EQ(r.err, plain.err);
    }

    EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
    const std::string log = server.output();
    auto all = summaries(log);
    ASSERT_EQ(all.size(), 2u) << log;
    for (const auto& sum : all) {
        // The demo's Hello and Greeter alone would make 2; a higher number shows that other
        // classes reach the server as well.
        EXPECT_GT(sum.received, 2);
        EXPECT_EQ(sum.answered, sum.received);
        EXPECT_EQ(sum.replaced, 0);
    }
    // The newlines at both ends of the pattern pin a complete log line, and conn 0 ties it to the
    // first run, the README's own command.
    for (const char* name : {"demo/Hello", "demo/Greeter"}) {
        EXPECT_TRUE(std::regex_search(log, std::regex(std::string(R"(\n\[conn 0\] )") + name +
                                                      R"( \(\d+ bytes\): unchanged\n)")))
            << name << "\n"
            << log;
    }
    // Connection 1 is the run with the pasted options, which the server logs under this name.
    EXPECT_TRUE(contains(log, "[conn 1] \"no-name\" connected from 127.0.0.1:")) << log;
    EXPECT_TRUE(contains(log, "quv-server stopped after 2 connections")) << log;
}

TEST_P(QuvServerTest, ClassesDirectorySubstitutesClassesAndRecordKeepsWhatArrived) {
    const std::string programCmd = readmeCommand("program");
    ASSERT_NE(programCmd, "");
    const std::string original = "[hello] Hello from the original Greeter";
    const std::string instrumented =
        "[hello] Hello from the instrumented Greeter (sent by the server)";

    {
        SCOPED_TRACE("the README's --classes command");
        Background server(serverCommand("classes"));
        Started s = started(server);
        ASSERT_GT(s.port, 0) << server.output();
        quvtest::JavaResult r = runBash(javaCommand(programCmd, jdk(), s.port));
        EXPECT_EQ(r.exitStatus, 0) << r.describe();
        EXPECT_TRUE(hasLine(r.out, instrumented)) << r.describe();
        EXPECT_FALSE(hasLine(r.out, original)) << r.describe();
        EXPECT_EQ(server.stop(SIGTERM), 0);
        // The class came from the README's directory with no ids. The second half of the test adds
        // an ids file to cover the other case.
        EXPECT_TRUE(std::regex_search(
            server.output(),
            std::regex(
                R"(demo/Greeter \(\d+ bytes\): replaced by /\S+/demo-v2/demo/Greeter\.class \(\d+ bytes, 0 ids\))")))
            << server.output();
    }

    // Ids beside the class, every class recorded, core classes included.
    quvtest::TempDir classes("quv-server-classes");
    quvtest::TempDir recorded("quv-server-record");
    fs::create_directories(classes.file("demo"));
    fs::copy_file(quvtest::fixtureClassFile("demo-v2", "demo/Greeter"),
                  classes.file("demo/Greeter.class"));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server starts. One id is negative to check that the sign survives the way to the JVM.
    std::ofstream(classes.file("demo/Greeter.ids")) << "101\n-102\n";
    Background server(kBuildDir + "/quv-server --port 0 --classes " + classes.path() +
                      " --record " + recorded.path());
    Started s = started(server);
    ASSERT_GT(s.port, 0) << server.output();
    const std::string program = javaCommand(programCmd, jdk(), s.port);
    quvtest::JavaResult r = runBash(program);
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    // The order matters: both ids must have reached setTraced before the replaced Greeter prints
    // its line.
    EXPECT_TRUE(jvmtest::linesInOrder(
        r.out, {"[TracedMethods] setTraced 101", "[TracedMethods] setTraced -102", instrumented}))
        << r.describe();
    EXPECT_EQ(server.stop(SIGTERM), 0);
    auto all = summaries(server.output());
    ASSERT_EQ(all.size(), 1u) << server.output();
    // The directory holds a single class, so one replacement is expected however many classes the
    // JVM sends.
    EXPECT_EQ(all[0].replaced, 1);

    // What was recorded is what the JVM sent: the program's own class files.
    for (const char* name : {"demo/Hello", "demo/Greeter"}) {
        // For demo/Greeter this tells the two versions apart: the JVM ran the demo-v2 class, yet
        // the recorded file must equal the demo-app one that it sent.
        EXPECT_EQ(quvtest::loadClassFile(recorded.file(std::string(name) + ".class")),
                  quvtest::loadClassFile(quvtest::fixtureClassFile("demo-app", name)))
            << name;
    }
    EXPECT_TRUE(fs::is_regular_file(recorded.file("java/lang/Object.class")));
    int files = 0;
    for (auto& e : fs::recursive_directory_iterator(recorded.path())) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(e.path().extension(), ".class") << e.path();  // no temporary left
    }
    // The two demo classes alone would stay far below 100, so the core classes must be there. The
    // upper bound holds because a class name has one path: a name received twice still gives one
    // file.
    EXPECT_GT(files, 100);
    EXPECT_LE(files, all[0].received);
}

// A cache filled against the plain server is not taken for the answers of
// a server with a classes directory, nor for those of a changed directory:
// the database id differs, so the cache key does.
TEST_P(QuvServerTest, ACacheFilledUnderOneServerSetupIsNotReusedUnderAnother) {
    const std::string programCmd = readmeCommand("program");
    ASSERT_NE(programCmd, "");
    const std::string original = "[hello] Hello from the original Greeter";
    const std::string instrumented =
        "[hello] Hello from the instrumented Greeter (sent by the server)";
    quvtest::TempDir cache("quv-server-cache");
    quvtest::TempDir classes("quv-server-changed");
    fs::create_directories(classes.file("demo"));
    const std::string withCache = " -Dagent-cache-path=" + cache.path() + " ";

    // The rows refer to the expected texts above, so those strings must outlive the table.
    struct Run {
        const char* label;
        const char* greeter;  // fixture set whose Greeter the directory holds (null: none)
        const std::string& expected;
        bool fromCache;  // the server never sees demo/Greeter
    };
    // The order of the rows is part of the test: they share one cache and one directory. Each
    // "again" row finds what the row before it stored, and the last one overwrites the class that
    // the two before it used.
    const Run runs[] = {
        {"plain server", nullptr, original, false},
        {"plain server again", nullptr, original, true},
        {"--classes with a changed Greeter", "demo-v2", instrumented, false},
        {"the same directory again", "demo-v2", instrumented, true},
        {"the directory's Greeter changed", "demo-app", original, false},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.label);
        std::string options;
        if (run.greeter) {
            fs::copy_file(quvtest::fixtureClassFile(run.greeter, "demo/Greeter"),
                          classes.file("demo/Greeter.class"), fs::copy_options::overwrite_existing);
            options = "--classes " + classes.path();
        }
        Background server(kBuildDir + "/quv-server --port 0 -v " + options);
        Started s = started(server);
        ASSERT_GT(s.port, 0) << server.output();
        std::string program = javaCommand(programCmd, jdk(), s.port);
        // Puts the cache option in front of the class path and gives the "-cp " back. If the
        // README's command lost its " -cp ", no cache would be used and the second row would fail.
        program = replaceAll(program, " -cp ", withCache + "-cp ");
        quvtest::JavaResult r = runBash(program);
        EXPECT_EQ(r.exitStatus, 0) << r.describe();
        EXPECT_TRUE(hasLine(r.out, run.expected)) << r.describe();
        EXPECT_EQ(server.stop(SIGTERM), 0);
        const std::string log = server.output();
        // The JVM asks the server for a class it does not find in the cache, so a log line for
        // demo/Greeter must be there exactly when the answer was not cached.
        EXPECT_EQ(contains(log, "] demo/Greeter ("), !run.fromCache) << log;
        // In the last row the directory holds the original Greeter, so the program's output looks
        // like that of the plain server. This log text shows that the answer came from the
        // directory.
        if (run.greeter && !run.fromCache) {
            EXPECT_TRUE(contains(log, "replaced by")) << log;
        }
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(Database id [0-9a-f]{32}: )"))) << log;
    }
}

// The JDK name becomes the suffix of the test name, so the names must be unique and made of
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Jdks, QuvServerTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// Sends out whole and reads up to replyBytes of the answer.
Bytes exchange(quvtest::LoopbackClient& c, const Bytes& out, size_t replyBytes) {
    // Where a caller asks for 1 byte and expects none, the empty result shows that the server sent
    // no answer.
    EXPECT_TRUE(c.send(out));
    return c.read(replyBytes);
}

TEST(QuvServerProgram, BadClientsAreLoggedAndClosedWhileTheServerGoesOn) {
    quvtest::TempDir recorded("quv-server-bad");
    Background server(kBuildDir + "/quv-server --port 0 --host-id 9 --record " +
                      recorded.file("rec"));
    Started s = started(server);
    ASSERT_GT(s.port, 0) << server.output();

    {
        quvtest::LoopbackClient http(s.port);
        EXPECT_TRUE(http.connected());
        EXPECT_EQ(exchange(http,
                           {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1',
                            '\r', '\n', '\r', '\n'},
                           1),
                  Bytes{});  // closed without an answer
    }

    quvtest::LoopbackClient garbage(s.port);
    EXPECT_TRUE(garbage.connected());
    Bytes hello = quvtest::WireWriter().i32(quvproto::kMagic).utf("raw").bytes();
    // The host id, then the derived working set, the derived database id (32
    // hex digits) and the end.
    const std::string workingSet = "every class unchanged";
    const size_t answerSize = 4 + 3 + workingSet.size() + 3 + 32 + 1;
    Bytes answer = exchange(garbage, hello, answerSize);
    ASSERT_EQ(answer.size(), answerSize);
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 7 + workingSet.size() + 3),
              quvtest::WireWriter()
                  .i32(9)
                  .u8(quvproto::kCfgWorkingSet)
                  .utf(workingSet)
                  .u8(quvproto::kCfgStructDbId)
                  .u8(0)
                  .u8(32)
                  .bytes());
    EXPECT_EQ(answer.back(), quvproto::kCfgEnd);
    EXPECT_EQ(exchange(garbage, quvtest::WireWriter().u8(50).utf("x/Y").i32(0x7FFFFFF0).bytes(), 1),
              Bytes{});
    garbage.close();

    quvtest::LoopbackClient good(s.port);
    EXPECT_TRUE(good.connected());
    EXPECT_EQ(exchange(good, hello, answerSize).size(), answerSize);
    for (const char* name : {"../escape", "ok/Fine"}) {
        Bytes req = quvtest::WireWriter().u8(50).utf(name).i32(2).u8(0xCA).u8(0xFE).bytes();
        EXPECT_EQ(exchange(good, req, 4), (Bytes{0, 0, 0, 0})) << name;
    }
    good.close();

    // The usage is checked before anything starts.
    quvtest::JavaResult usage = runBash(kBuildDir + "/quv-server --port x");
    EXPECT_EQ(usage.exitStatus, 2);
    EXPECT_TRUE(contains(usage.err, "--port")) << usage.describe();

    ASSERT_TRUE(
        server.waitForLine(std::regex(R"(^\[conn 2\] "raw" finished)"), std::chrono::seconds(5))
            .size())
        << server.output();
    EXPECT_EQ(server.stop(SIGTERM), 0);
    const std::string log = server.output();
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            R"(\n\[conn 0\] from 127\.0\.0\.1:\d+ closed, protocol error: bad magic 0x47455420: 0 classes received)")))
        << log;
    EXPECT_TRUE(contains(log, "[conn 1] from 127.0.0.1:")) << log;
    EXPECT_TRUE(contains(log, "closed, protocol error: class request 'x/Y' with length 2147483632"))
        << log;
    EXPECT_TRUE(contains(log, "[conn 2] not recorded: class name \"../escape\" would leave"))
        << log;
    EXPECT_TRUE(fs::is_regular_file(recorded.file("rec/ok/Fine.class")));
    EXPECT_FALSE(fs::exists(recorded.file("escape.class")));
    EXPECT_FALSE(fs::exists(recorded.file("rec/../escape.class")));
}

// ---------------------------------------------------------------------------
// quv-server left running: what hostile or idle clients may cost it.

// A "Name: value" figure of /proc/PID/status (kB for the memory ones), or -1.
long procStatus(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a name from matching a longer one that starts the same way. stol skips
        // the tab and stops before " kB".
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

// User and system CPU time of the process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses and may itself hold spaces or
    // parentheses, so the count starts behind the last ')'. Skipping ") " makes the next word
    // field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; fields >> f && i <= 15; ++i) {
        // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks per second, 12
        // and 3 would give 0.15 s.
        if (i == 14 || i == 15) ticks += std::stol(f);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Handshake and the whole configuration block, its entries by code (the
// last of each); false when the server does not answer.
bool handshakeWith(quvtest::LoopbackClient& c, const std::string& name,
                   std::map<int, quvproto::ConfigEntry>* entries = nullptr) {
    if (!c.connected()) return false;
    c.handshake(name);
    if (c.read(4).size() != 4) return false;
    Bytes block;
    for (;;) {
        Bytes b = c.read(1);
        if (b.empty()) return false;
        block.push_back(b[0]);
        size_t at = 0;
        for (;;) {
            quvproto::ConfigEntry e;
            auto r = quvproto::decodeConfigEntry(block.data() + at, block.size() - at, e);
            if (!r.complete()) break;
            at += r.consumed;
            if (entries) (*entries)[e.code] = e;
            if (e.code == quvproto::kCfgEnd) return at == block.size();
        }
    }
}

// A real protocol client served in full: configuration, then a class answered.
bool served(int port) {
    quvtest::LoopbackClient c(port);
    if (!handshakeWith(c, "probe")) return false;
    c.send(quvproto::encodeClassRequest("probe/Probe", {0xCA, 0xFE}));
    return c.read(4) == Bytes{0, 0, 0, 0};
}

using Clients = std::vector<std::unique_ptr<quvtest::LoopbackClient>>;

Clients connectMany(int port, int n) {
    Clients all;
    // Does not check that the server accepted the connection, as callers open more than it allows.
    // The connections stay open as long as the caller keeps the vector.
    for (int i = 0; i < n; ++i) all.push_back(std::make_unique<quvtest::LoopbackClient>(port));
    return all;
}

struct HostileRow {
    const char* label;
    std::string shell;  // run before the server, in the same shell (limits)
    std::string options;
    std::function<void(int port, pid_t pid, Background& server)> attack;
};

TEST(QuvServerProgram, IdleAndHostileClientsCostBoundedResources) {
    const bool root = ::geteuid() == 0 && fs::exists("/usr/bin/setpriv");
    std::vector<HostileRow> rows = {
        {"idle connections past --max-connections", "", "--max-connections 40",
         [](int port, pid_t, Background& server) {
             Clients idle = connectMany(port, 60);
             EXPECT_FALSE(server
                              .waitForLine(std::regex("refused: 40 connections open"),
                                           std::chrono::seconds(5))
                              .empty());
             const auto deadline = Clock::now() + std::chrono::seconds(5);
             size_t refused = 0;
             while (refused < 20 && Clock::now() < deadline) {
                 server.poll();
                 refused = 0;
                 for (auto& line : lines(server.output())) refused += contains(line, "refused:");
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             }
             EXPECT_EQ(refused, 20u);
             idle.clear();
         }},
        {"slowloris at the handshake", "", "",
         [](int port, pid_t, Background&) {
             Clients slow = connectMany(port, 30);
             for (auto& c : slow) c->send({0x03, 0xA7, 0x1B});
             EXPECT_TRUE(served(port));  // while they wait
             std::this_thread::sleep_for(std::chrono::milliseconds(5600));
             for (auto& c : slow) EXPECT_TRUE(c->atEnd()) << "a slow handshake left open";
         }},
        {"16 headers claiming 64 MiB", "", "",
         [](int port, pid_t pid, Background&) {
             const long before = procStatus(pid, "VmRSS");
             Clients big;
             for (int i = 0; i < 16; ++i) {
                 big.push_back(std::make_unique<quvtest::LoopbackClient>(port));
                 ASSERT_TRUE(handshakeWith(*big.back(), "big"));
                 big.back()->send(
                     quvtest::WireWriter().u8(50).utf("big/C").i32(64 << 20).u8(1).bytes());
             }
             std::this_thread::sleep_for(std::chrono::milliseconds(500));
             const long after = procStatus(pid, "VmRSS");
             std::printf("resident memory %ld kB, with 16 claimed 64 MiB classes %ld kB\n", before,
                         after);
             EXPECT_LT(after - before, 64 * 1024)
                 << before << " kB before, " << after << " kB after";
         }},
        {"the descriptor limit", "ulimit -n 48; ", "",
         [](int port, pid_t pid, Background& server) {
             Clients many = connectMany(port, 80);
             EXPECT_FALSE(
                 server.waitForLine(std::regex("accept failed"), std::chrono::seconds(5)).empty());
             const double cpu0 = cpuSeconds(pid);
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             const double cpu = cpuSeconds(pid) - cpu0;
             std::printf("CPU time over 1.5 s at the descriptor limit: %.3f s\n", cpu);
             EXPECT_LT(cpu, 0.15);
             // Those still waiting to be accepted are reset: the server
             // accepts peers that have gone already, and still names them.
             for (auto& c : many) c->reset();
             many.clear();
             std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the longest back-off
             server.poll();
             for (auto& line : lines(server.output()))
                 EXPECT_FALSE(contains(line, "from  ") || contains(line, "from :")) << line;
         }},
    };
    // A build under a directory that nobody may enter (a home directory) has
    // no server for nobody to run.
    const bool nobodyRunsTheServer =
        root && std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups test -x '" +
                             kBuildDir + "/quv-server'")
                                .c_str()) == 0;
    if (nobodyRunsTheServer) {
        rows.push_back({"idle connections past a thread limit of 20 (as nobody)",
                        "exec setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c "
                        "'ulimit -u 20; exec \"$0\" \"$@\"' ",
                        "", [](int port, pid_t pid, Background&) {
                            Clients idle = connectMany(port, 300);
                            for (size_t i = 0; i < idle.size(); i += 3) idle[i]->send({0x03});
                            std::this_thread::sleep_for(std::chrono::milliseconds(500));
                            std::printf("threads with 300 connections: %ld\n",
                                        procStatus(pid, "Threads"));
                            EXPECT_TRUE(served(port));
                        }});
    } else {
        std::printf("not root, or nobody cannot run the build: the thread-limit row is skipped\n");
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string command = row.shell;
        if (command.rfind("exec setpriv", 0) != 0) command += "exec ";
        command += kBuildDir + "/quv-server --port 0 " + row.options;
        Background server(command);
        Started s = started(server);
        ASSERT_GT(s.port, 0) << server.output();
        row.attack(s.port, server.pid(), server);
        EXPECT_EQ(::kill(server.pid(), 0), 0) << "the server ended";
        EXPECT_TRUE(served(s.port)) << server.output();
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
    }
}

// The serving threads the server says it runs, or -1.
long servingThreads(const std::string& output) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(R"(, (\d+) threads?\n)"))) return -1;
    return std::stol(m[1]);
}

TEST(QuvServerProgram, IdleConnectionsAreCheap) {
    Background server("exec " + kBuildDir + "/quv-server --port 0");
    Started s = started(server);
    ASSERT_GT(s.port, 0) << server.output();
    const long idleRss = procStatus(server.pid(), "VmRSS");
    const long idleThreads = procStatus(server.pid(), "Threads");
    struct rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const int n = lim.rlim_cur >= 2200 ? 1000 : static_cast<int>(lim.rlim_cur / 2 - 50);
    Clients idle;
    for (int i = 0; i < n; ++i) {
        idle.push_back(std::make_unique<quvtest::LoopbackClient>(s.port));
        ASSERT_TRUE(handshakeWith(*idle.back(), "idle")) << i;
    }
    const long rss = procStatus(server.pid(), "VmRSS");
    const long threads = procStatus(server.pid(), "Threads");
    std::printf("%d idle connections: resident %ld kB (%ld kB with none), %ld threads\n", n, rss,
                idleRss, threads);
    // The serving threads and the main and log threads, however many clients:
    // no thread per connection. (An emulator such as qemu-user adds threads
    // of its own, there before the first client.)
    EXPECT_LE(threads, std::max(idleThreads, servingThreads(server.output()) + 2));
    EXPECT_LT(rss - idleRss, 32 * 1024);
    EXPECT_TRUE(served(s.port));
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(QuvServerProgram, ClientTextIsLoggedEscaped) {
    quvtest::TempDir recorded("quv-server-escaped");
    Background server("exec " + kBuildDir + "/quv-server --port 0 -v --record " + recorded.path());
    Started s = started(server);
    ASSERT_GT(s.port, 0) << server.output();
    {
        quvtest::LoopbackClient c(s.port);
        ASSERT_TRUE(handshakeWith(c, "evil\n[conn 99] forged\x1b[2J\xff"));
        c.send(
            quvproto::encodeClassRequest("a/\x1b]0;title\x07"
                                         "B\r",
                                         {1}));
        EXPECT_EQ(c.read(4), (Bytes{0, 0, 0, 0}));
        std::string deep;
        for (int i = 0; i < 300; ++i) deep += "d/";
        for (const std::string& name : {std::string("nul\0/Tail", 9), deep + "Deep"}) {
            c.send(quvproto::encodeClassRequest(name, {1}));
            EXPECT_EQ(c.read(4), (Bytes{0, 0, 0, 0}));
        }
    }
    ASSERT_FALSE(server.waitForLine(std::regex("finished"), std::chrono::seconds(5)).empty());
    EXPECT_EQ(server.stop(SIGTERM), 0);
    const std::string log = server.output();
    EXPECT_TRUE(contains(log, "\"evil\\n[conn 99] forged\\x1b[2J\\xff\" connected")) << log;
    EXPECT_TRUE(contains(log, "a/\\x1b]0;title\\x07B\\r (1 bytes)")) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    for (auto& line : lines(log)) EXPECT_NE(line.rfind("[conn 99]", 0), 0u) << line;
    // Nothing recorded under names a directory listing would show garbled.
    EXPECT_TRUE(contains(log,
                         "not recorded: class name \"a/\\x1b]0;title\\x07B\\r\" holds "
                         "control characters"))
        << log;
    EXPECT_TRUE(contains(log, "not recorded: class name \"nul\\x00/Tail\" would leave")) << log;
    EXPECT_TRUE(contains(log, "has more than 64 levels: not recorded")) << log;
    EXPECT_TRUE(fs::is_empty(recorded.path()));
}

TEST(QuvServerProgram, DirectoriesStayInsideThemselves) {
    quvtest::TempDir t("quv-server-dirs");
    fs::create_directories(t.file("b/instrumented/ok"));
    fs::create_directories(t.file("outside"));
    {
        // The content is four bytes long, which is the reply length expected for ok/Real below.
        std::ofstream(t.file("b/instrumented/ok/Real.class")) << "real";
        std::ofstream(t.file("outside/Secret.class")) << "secret";
    }
    // Overlap in either direction is refused before anything starts.
    for (const auto& args :
         {"--record " + t.file("b") + " --classes " + t.file("b/instrumented"),
          "--classes " + t.file("b") + " --record " + t.file("b/instrumented/rec"),
          "--classes " + t.file("b") + " --record " + t.file("b/.")}) {
        // The three cases are a record directory above the classes, one below them that does not
        // exist yet, and the same directory spelled with "/.".
        quvtest::JavaResult r = runBash(kBuildDir + "/quv-server --port 0 " + args);
        EXPECT_EQ(r.exitStatus, 2) << args;
        EXPECT_TRUE(contains(r.err, "may not overlap")) << r.describe();
    }
    fs::create_symlink("/etc/passwd", t.file("b/instrumented/evil.class"));
    fs::create_directory_symlink(t.file("outside"), t.file("b/instrumented/link"));
    fs::create_directories(t.file("rec"));
    fs::create_directory_symlink(t.file("outside"), t.file("rec/out"));
    Background server("exec " + kBuildDir + "/quv-server --port 0 --classes " +
                      t.file("b/instrumented") + " --record " + t.file("rec"));
    Started s = started(server);
    ASSERT_GT(s.port, 0) << server.output();
    quvtest::LoopbackClient c(s.port);
    ASSERT_TRUE(handshakeWith(c, "dirs"));
    // One name per link: evil is a linked file, link/Secret lies behind a linked directory in the
    // classes, and out/Planted behind one in the record directory. The last has no class to serve,
    // so its check is the missing file outside.
    for (const char* name : {"evil", "link/Secret", "out/Planted"}) {
        c.send(quvproto::encodeClassRequest(name, {0xCA, 0xFE}));
        EXPECT_EQ(c.read(4), (Bytes{0, 0, 0, 0})) << name << " was served through a link";
    }
    // The counter-check: an ordinary file in the same directory is served, so the zeros above do
    // not come from a directory that was not read at all.
    c.send(quvproto::encodeClassRequest("ok/Real", {0xCA, 0xFE}));
    EXPECT_EQ(c.read(4), (Bytes{0, 0, 0, 4}));
    c.close();
    ASSERT_FALSE(
        server.waitForLine(std::regex("\"dirs\" finished"), std::chrono::seconds(5)).empty());
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(t.file("outside/Planted.class")));
    EXPECT_TRUE(fs::is_regular_file(t.file("rec/ok/Real.class")));
    EXPECT_TRUE(contains(server.output(), "symbolic link")) << server.output();
    for (auto& e : fs::recursive_directory_iterator(t.file("rec")))
        EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
}

// ---------------------------------------------------------------------------
// quv-server under real operations: its output, its limits, its answers.

// The reply to one class request, read whole (length, bytes, count, ids).
Bytes replyTo(quvtest::LoopbackClient& c, const std::string& name) {
    c.send(quvproto::encodeClassRequest(name, {0xCA, 0xFE}));
    Bytes head = c.read(4);
    if (head.size() != 4) return head;
    const int32_t length = static_cast<int32_t>(uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 |
                                                uint32_t(head[2]) << 8 | uint32_t(head[3]));
    if (length <= 0) return head;
    Bytes rest = c.read(static_cast<size_t>(length) + 4);
    head.insert(head.end(), rest.begin(), rest.end());
    if (rest.size() != static_cast<size_t>(length) + 4) return head;
    const size_t ids =
        rest[length] << 24 | rest[length + 1] << 16 | rest[length + 2] << 8 | rest[length + 3];
    Bytes tail = c.read(4 * ids);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(QuvServerOperations, AnOutputNobodyReadsNeverHoldsUpServing) {
    // Read up to the java options, then never again: the pipe fills.
    Background server("exec " + kBuildDir + "/quv-server --port 0 -v");
    Started s = started(server);
    ASSERT_GT(s.port, 0) << server.output();
    quvtest::LoopbackClient c(s.port);
    ASSERT_TRUE(handshakeWith(c, "unread"));
    const int kClasses = 40000;  // a -v line each: far more than the pipe and the log queue hold
    int answered = 0;
    for (int i = 0; i < kClasses; ++i) {
        c.send(quvproto::encodeClassRequest("unread/C" + std::to_string(i), {0xCA, 0xFE}));
        if (c.read(4) != Bytes{0, 0, 0, 0}) break;
        ++answered;
    }
    EXPECT_EQ(answered, kClasses) << "an answer waited for the log";
    c.close();
    ASSERT_FALSE(server
                     .waitForLine(std::regex(R"(^quv-server: \d+ log lines dropped: standard )"
                                             R"(output was not read fast enough$)"),
                                  std::chrono::seconds(10))
                     .empty());
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_TRUE(std::regex_search(
        server.output(), std::regex(R"(stopped after 1 connection, \d+ log lines dropped)")))
        << server.output().substr(server.output().size() - 400);
}

TEST(QuvServerOperations, BufferedRequestsAreCappedAndTheirMemoryGivenBack) {
    Background server("exec " + kBuildDir + "/quv-server --port 0 --max-buffered 64M");
    Started s = started(server);
    ASSERT_GT(s.port, 0) << server.output();
    EXPECT_TRUE(contains(server.output(), "64 MiB buffered for requests in all"))
        << server.output();
    const long before = procStatus(server.pid(), "VmRSS");
    // Eight clients each send 24 MiB of a class of 63 MiB and wait.
    const Bytes chunk(1 << 20, 0x5A);
    Clients big;
    int cut = 0;
    for (int i = 0; i < 8; ++i) {
        big.push_back(std::make_unique<quvtest::LoopbackClient>(s.port));
        // A slow server may still count the bytes of a connection it has just
        // cut: a newcomer is then refused too, as the cap says.
        if (!handshakeWith(*big.back(), "big")) {
            ++cut;
            continue;
        }
        bool sent =
            big.back()->send(quvtest::WireWriter().u8(50).utf("big/C").i32(63 << 20).bytes());
        for (int k = 0; k < 24 && sent; ++k) sent = big.back()->send(chunk);
        cut += !sent;
    }
    ASSERT_FALSE(server
                     .waitForLine(std::regex("closed by the server, the bytes buffered for "
                                             "requests would pass 64 MiB across all connections "
                                             R"(\(--max-buffered\))"),
                                  std::chrono::seconds(5))
                     .empty())
        << server.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long peak = procStatus(server.pid(), "VmHWM");
    big.clear();
    ASSERT_TRUE(server.waitUntilCount(std::regex(R"(^\[conn \d+\] .* (finished|closed)[ ,])"), 8,
                                      std::chrono::seconds(5)))
        << server.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long after = procStatus(server.pid(), "VmRSS");
    EXPECT_TRUE(served(s.port));
    std::printf(
        "resident memory %ld kB at start, peak %ld kB with 8 x 24 MiB sent under a "
        "64 MiB cap (%d connections cut while sending), %ld kB after they closed\n",
        before, peak, cut, after);
#ifndef __SANITIZE_ADDRESS__               // whose allocator keeps what is freed, in quarantine
    EXPECT_LT(peak - before, 96 * 1024);   // the cap and the unfinished last read
    EXPECT_LT(after - before, 16 * 1024);  // given back
#endif
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(QuvServerOperations, AnswersAndDatabaseIdAgreeUntilTheClassesAreReadAgain) {
    quvtest::TempDir classes("quv-server-snapshot");
    fs::create_directories(classes.file("demo"));
    const std::string greeter = classes.file("demo/Greeter.class");
    fs::copy_file(quvtest::fixtureClassFile("demo-v2", "demo/Greeter"), greeter);
    const Bytes v2 = quvtest::loadClassFile(greeter);
    const Bytes original =
        quvtest::loadClassFile(quvtest::fixtureClassFile("demo-app", "demo/Greeter"));
    Background server("exec " + kBuildDir + "/quv-server --port 0 --skip-core --classes " +
                      classes.path());
    Started s = started(server);
    ASSERT_GT(s.port, 0) << server.output();

    auto answerOf = [](const Bytes& reply) {
        return reply.size() > 8 ? Bytes(reply.begin() + 4, reply.end() - 4) : Bytes{};
    };
    std::map<int, quvproto::ConfigEntry> config;
    quvtest::LoopbackClient first(s.port);
    ASSERT_TRUE(handshakeWith(first, "first", &config));
    const std::string id = config[quvproto::kCfgStructDbId].text;
    EXPECT_EQ(config[quvproto::kCfgWorkingSet].text, "--classes " + classes.path() + ", skip core");
    EXPECT_EQ(answerOf(replyTo(first, "demo/Greeter")), v2);

    // The tree changes while the server runs: it still serves what it read,
    // under the id derived from it.
    fs::copy_file(quvtest::fixtureClassFile("demo-app", "demo/Greeter"), greeter,
                  fs::copy_options::overwrite_existing);
    quvtest::LoopbackClient second(s.port);
    ASSERT_TRUE(handshakeWith(second, "second", &config));
    EXPECT_EQ(config[quvproto::kCfgStructDbId].text, id);
    EXPECT_EQ(answerOf(replyTo(second, "demo/Greeter")), v2);

    // SIGHUP reads it again: a new id with the new answers, for new connections.
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    ASSERT_FALSE(server
                     .waitForLine(std::regex("^Read " + classes.path() +
                                             " again: 1 classes, database id [0-9a-f]{32} \\(was " +
                                             id + "\\)"),
                                  std::chrono::seconds(5))
                     .empty())
        << server.output();
    quvtest::LoopbackClient third(s.port);
    ASSERT_TRUE(handshakeWith(third, "third", &config));
    EXPECT_NE(config[quvproto::kCfgStructDbId].text, id);
    EXPECT_EQ(answerOf(replyTo(third, "demo/Greeter")), original);
    EXPECT_EQ(answerOf(replyTo(first, "demo/Greeter")), v2) << "a JVM keeps the answers of its id";
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(QuvServerOperations, TooFewThreadsAreSaidNeverAnAbort) {
    const bool root = ::geteuid() == 0 && fs::exists("/usr/bin/setpriv");
    if (!root || std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups test -x '" +
                              kBuildDir + "/quv-server'")
                                 .c_str()) != 0)
        GTEST_SKIP() << "not root, or nobody cannot run the build";
    // The limit counts every thread of the user nobody: the main thread, the
    // log's and four serving ones make six.
    for (int limit : {1, 2, 3, 4, 5, 7}) {
        SCOPED_TRACE("ulimit -u " + std::to_string(limit));
        Background server(
            "exec setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c "
            "'ulimit -u " +
            std::to_string(limit) + "; exec \"$0\" \"$@\"' " + kBuildDir + "/quv-server --port 0");
        Started s = started(server);
        if (s.port == 0) {
            const int status = server.stop(SIGTERM);
            EXPECT_EQ(status, 1) << server.output();
            EXPECT_TRUE(contains(server.output(),
                                 "quv-server: cannot start a serving thread: Resource temporarily "
                                 "unavailable"))
                << server.output();
            continue;
        }
        EXPECT_TRUE(served(s.port)) << server.output();
        std::smatch m;
        const std::string out = server.output();
        if (std::regex_search(out, m,
                              std::regex(R"(warning: only (\d+) of (\d+) serving threads )"
                                         R"(could be started \(Resource temporarily )"
                                         R"(unavailable\); serving with (\d+))"))) {
            EXPECT_LT(std::stol(m[1]), std::stol(m[2])) << out;
            EXPECT_EQ(servingThreads(out), std::stol(m[1])) << out;
        }
        EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
    }
}

// Runs quv-server in a mount namespace of its own, after the bind mount.
std::string withBindMount(const std::string& from, const std::string& onto,
                          const std::string& options) {
    return "exec unshare -m bash -c 'mount --bind \"$0\" \"$1\" && shift && exec \"$@\"' '" + from +
           "' '" + onto + "' " + kBuildDir + "/quv-server --port 0 " + options;
}

TEST(QuvServerOperations, RecordAndClassesMayNotMeetThroughABindMount) {
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace here";
    quvtest::TempDir t("quv-server-bind");
    fs::create_directories(t.file("classes/inner"));
    fs::create_directories(t.file("record/sub"));
    fs::create_directories(t.file("other"));
    std::ofstream(t.file("classes/inner/Real.class")) << "real";
    struct Row {
        const char* label;
        std::string from, onto, options;
    };
    const Row refused[] = {
        {"--record is --classes", t.file("classes"), t.file("other"),
         "--classes " + t.file("classes") + " --record " + t.file("other")},
        {"--record is inside --classes", t.file("classes/inner"), t.file("other"),
         "--classes " + t.file("classes") + " --record " + t.file("other")},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.label);
        quvtest::JavaResult r = runBash(withBindMount(row.from, row.onto, row.options));
        EXPECT_EQ(r.exitStatus, 2) << r.describe();
        EXPECT_TRUE(contains(r.err, "may not overlap")) << r.describe();
    }
    // --classes mounted below --record: found on the way of a class recorded.
    Background server(
        withBindMount(t.file("classes"), t.file("record/sub"),
                      "--classes " + t.file("classes") + " --record " + t.file("record")));
    Started s = started(server);
    ASSERT_GT(s.port, 0) << server.output();
    quvtest::LoopbackClient c(s.port);
    ASSERT_TRUE(handshakeWith(c, "planter"));
    for (const char* name : {"sub/inner/Planted", "sub/New"})
        EXPECT_EQ(replyTo(c, name), (Bytes{0, 0, 0, 0})) << name;
    EXPECT_EQ(replyTo(c, "kept/Fine"), (Bytes{0, 0, 0, 0}));
    c.close();
    ASSERT_FALSE(
        server.waitForLine(std::regex("\"planter\" finished"), std::chrono::seconds(5)).empty());
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(t.file("classes/inner/Planted.class")));
    EXPECT_FALSE(fs::exists(t.file("classes/New.class")));
    EXPECT_TRUE(fs::exists(t.file("record/kept/Fine.class")));
    EXPECT_TRUE(contains(server.output(), "is a directory of --classes: not written"))
        << server.output();
}

TEST(QuvServerOperations, OnePeerCannotTakeEverySlot) {
    Background server("exec " + kBuildDir + "/quv-server --port 0 --max-per-peer 3");
    Started s = started(server);
    ASSERT_GT(s.port, 0) << server.output();
    Clients mine;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(std::make_unique<quvtest::LoopbackClient>(s.port));
        ASSERT_TRUE(handshakeWith(*mine.back(), "mine"));
    }
    quvtest::LoopbackClient fourth(s.port);
    EXPECT_TRUE(fourth.atEnd()) << "a fourth connection from 127.0.0.1 was served";
    EXPECT_FALSE(server
                     .waitForLine(std::regex(R"(^connection from 127\.0\.0\.1:\d+ refused: 3 )"
                                             R"(connections open from 127\.0\.0\.1, the most )"
                                             R"(allowed for one peer$)"),
                                  std::chrono::seconds(5))
                     .empty())
        << server.output();
    quvtest::LoopbackClient other(s.port, "127.0.0.2");
    EXPECT_TRUE(handshakeWith(other, "another host")) << "another peer was refused";
    mine.pop_back();  // a slot of 127.0.0.1 comes free
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(served(s.port));
    EXPECT_EQ(server.stop(SIGTERM), 0);

    // The defaults, as the server says them.
    Background plain("exec " + kBuildDir + "/quv-server --port 0");
    ASSERT_GT(started(plain).port, 0) << plain.output();
    EXPECT_TRUE(contains(plain.output(),
                         "Limits: 4096 connections, 1024 from one address, 256 MiB buffered for "
                         "requests in all"))
        << plain.output();
    EXPECT_EQ(plain.stop(SIGTERM), 0);
}

}  // namespace
