// Runs a JVM (or any program) as a child process and captures its output.
//
//   quvtest::TestServer server;
//   quvtest::JavaCommand cmd;                        // java of QUV_JDK_HOME by default
//   cmd.jvmArgs = quvtest::agentArgs(server.port(), {/* AgentOptions */});
//   quvtest::appendClassPath(cmd, "basic");          // -cp QUV_JAVA_CLASSES/basic
//   cmd.mainClass = "demo.Main";
//   quvtest::JavaResult r = quvtest::runJava(cmd);   // bounded by cmd.timeoutSeconds
//   EXPECT_FALSE(r.timedOut);
//   EXPECT_EQ(r.exitStatus, 0) << r.describe();      // out and err are captured separately
//
// For each JDK: run the test over availableJdks() and set cmd.java = jdk.java().
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#if !defined(QUV_AGENT_PATH) || !defined(QUV_JDK_HOME) || !defined(QUV_EXTRA_JDK_HOME) || \
    !defined(QUV_JAVA_CLASSES)
#error "link against quv_test_support, which defines the QUV_* paths"
#endif

namespace quvtest {

struct JavaCommand {
    std::string java = QUV_JDK_HOME "/bin/java";  // any program path works
    std::vector<std::string> jvmArgs;
    std::string mainClass;  // left out of the command line when empty
    std::vector<std::string> args;
    // Added to (or replacing in) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Removed from the inherited environment (e.g. JAVA_TOOL_OPTIONS).
    std::vector<std::string> unsetEnv = {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"};
    std::string workDir;  // empty: the current directory
    double timeoutSeconds = 60;
};

struct JavaResult {
    int exitStatus = -1;  // exit code, or 128 + signal when killed by a signal
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;
    double cpuSeconds = 0;  // user + system time of the program, when it ended by itself

    // A summary for assertion messages: status, time and both outputs.
    std::string describe() const;
};

// Runs the command in its own process group with stdin from /dev/null. On
// timeout the whole group is killed with SIGKILL. Throws std::runtime_error
// when the program cannot be started at all.
//
// When QUV_JVM_LD_PRELOAD is set in this process, the child (and only the
// child) gets LD_PRELOAD from it, and ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS and TSAN_OPTIONS from QUV_JVM_<name> where those are set: how
// a sanitized agent runs inside an unsanitized JVM. cmd.env still wins.
// When QUV_JVM_REPORT_DIR is set, the command line and output of every run
// whose output holds a sanitizer report or a "WARNING in native method:" of
// -Xcheck:jni are saved in a file there, whatever the test then expects.
JavaResult runJava(const JavaCommand& cmd);

// Which of the usual agent arguments to pass; nullopt leaves one out.
struct AgentOptions {
    std::optional<std::string> agentPath = std::string(QUV_AGENT_PATH);
    std::optional<std::string> agentOptions;  // "-agentpath:<path>=<options>"
    std::optional<std::string> host = std::string("127.0.0.1");
    bool includePort = true;
    std::optional<std::string> portText;  // replaces the number, e.g. "abc"
    std::optional<std::string> verbose;
    std::optional<std::string> cachePath;
    std::optional<std::string> clientName;
    std::optional<std::string> bootClassPath = std::string(QUV_JAVA_CLASSES "/companion");
    std::vector<std::string> extra;  // appended as they are
};

// -agentpath, -Dcollector-host, -Dcollector-port, -Dagent-verbose,
// -Dagent-cache-path, -Dclient-name, -Xbootclasspath/a, then the extras.
std::vector<std::string> agentArgs(int port, const AgentOptions& options = {});

// QUV_JAVA_CLASSES "/<set>" and a class file in it ("pkg/Name" -> .../pkg/Name.class).
std::string fixtureClassPath(const std::string& set);
std::string fixtureClassFile(const std::string& set, const std::string& internalName);
// Appends "-cp" and the fixture set directory to the JVM arguments.
void appendClassPath(JavaCommand& cmd, const std::string& set);

struct Jdk {
    std::string name;  // "jdk17", "temurin25": usable in test names
    std::string javaHome;
    std::string java() const { return javaHome + "/bin/java"; }
};

// How a test framework prints a Jdk parameter.
inline void PrintTo(const Jdk& jdk, std::ostream* os) { *os << jdk.name; }

// JDK 17 always; Temurin 25 when its java exists.
std::vector<Jdk> availableJdks();

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "quv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
};

}  // namespace quvtest
