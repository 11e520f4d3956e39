// Runs a JVM for a benchmark and captures its output, exit status, wall time
// and CPU time, plus the agent's usual arguments and the built Java classes.
//
//   bench::JavaCommand cmd;                          // java of QUV_JDK_HOME by default
//   cmd.jvmArgs = bench::agentArgs(server.port());
//   bench::appendClassPath(cmd, "hook-bench");       // -cp QUV_JAVA_CLASSES/hook-bench
//   cmd.mainClass = "bench.Startup";
//   bench::JavaResult r = bench::runJava(cmd);       // bounded by cmd.timeoutSeconds
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench_server.h"

#if !defined(QUV_AGENT_PATH) || !defined(QUV_JDK_HOME) || !defined(QUV_EXTRA_JDK_HOME) || \
    !defined(QUV_JAVA_CLASSES)
#error "link against quv_bench_support, which defines the QUV_* paths"
#endif

namespace bench {

struct JavaCommand {
    std::string java = QUV_JDK_HOME "/bin/java";  // a path, not looked up in PATH
    std::vector<std::string> jvmArgs;
    std::string mainClass;  // left out when empty
    std::vector<std::string> args;
    double timeoutSeconds = 60;
};

struct JavaResult {
    int exitStatus = -1;  // exit code, or 128 + signal when killed by a signal
    bool timedOut = false;
    std::string out;
    std::string err;
    double seconds = 0;     // wall time from start to exit
    double cpuSeconds = 0;  // user + system time of the JVM
    // Status, time and the end of both outputs, for failure messages.
    std::string describe() const;
};

// Runs the command in a process group of its own, stdin from /dev/null and
// JAVA_TOOL_OPTIONS, _JAVA_OPTIONS and JDK_JAVA_OPTIONS removed from its
// environment. Past the time-out the whole group is killed. Throws
// std::runtime_error when the program cannot be started.
JavaResult runJava(const JavaCommand& cmd);

// Which of the agent's usual arguments to pass; nullopt leaves one out.
struct AgentOptions {
    std::optional<std::string> agentPath = std::string(QUV_AGENT_PATH);
    std::optional<std::string> agentOptions;  // "-agentpath:<path>=<options>"
    std::optional<std::string> host = std::string("127.0.0.1");
    bool includePort = true;
    std::optional<std::string> verbose;
    std::optional<std::string> cachePath;
    std::optional<std::string> bootClassPath = std::string(QUV_JAVA_CLASSES "/companion");
    std::vector<std::string> extra;  // appended as they are
};

// -agentpath, -Dcollector-host, -Dcollector-port, -Dagent-verbose,
// -Dagent-cache-path, -Xbootclasspath/a, then the extras.
std::vector<std::string> agentArgs(int port, const AgentOptions& options = {});

// "-cp" QUV_JAVA_CLASSES "/<set>" appended to the JVM arguments.
void appendClassPath(JavaCommand& cmd, const std::string& set);
// A built class file: ("hook", "hook/Many$C000") -> QUV_JAVA_CLASSES/hook/hook/Many$C000.class.
std::string classFile(const std::string& set, const std::string& internalName);
// A whole file; throws std::runtime_error.
Bytes loadFile(const std::string& path);

struct Jdk {
    std::string name;  // "jdk17", "temurin25"
    std::string javaHome;
    std::string java() const { return javaHome + "/bin/java"; }
};

// JDK 17 always; Temurin 25 when its java exists.
std::vector<Jdk> availableJdks();

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
};

}  // namespace bench
