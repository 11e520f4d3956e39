// Helpers the JVM tests share: the command that starts a fixture class under
// the agent, reading a JVM's output line by line, the test server's record of
// a run, and a fixture over the name of the JDK for tests that run many JVMs
// against one server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "java_runner.h"
#include "test_server.h"

namespace jvmtest {

// Starts mainClass of the fixture set `set` under the agent, connected to port,
// with the VM's JNI checks on: a misuse of JNI by the agent shows up as a
// "WARNING in native method" line or a fatal error of the VM.
inline quvtest::JavaCommand agentCommand(const std::string& java, int port,
                                         const quvtest::AgentOptions& options,
                                         const std::string& set, const std::string& mainClass,
                                         std::vector<std::string> args, double timeoutSeconds) {
    quvtest::JavaCommand cmd;
    cmd.java = java;
    cmd.jvmArgs = {"-Xcheck:jni"};
    for (auto& arg : quvtest::agentArgs(port, options)) cmd.jvmArgs.push_back(arg);
    quvtest::appendClassPath(cmd, set);
    cmd.mainClass = mainClass;
    cmd.args = std::move(args);
    cmd.timeoutSeconds = timeoutSeconds;
    return cmd;
}

// Agent options with agent-verbose set to level and everything else as usual.
inline quvtest::AgentOptions verbose(const std::string& level) {
    quvtest::AgentOptions options;
    options.verbose = level;
    return options;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline bool hasLine(const std::string& text, const std::string& line) {
    auto all = lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// Each expected line appears as a whole line, after the one before it.
inline ::testing::AssertionResult linesInOrder(const std::string& text,
                                               const std::vector<std::string>& expected) {
    auto all = lines(text);
    auto at = all.begin();
    for (size_t i = 0; i < expected.size(); ++i) {
        auto it = std::find(at, all.end(), expected[i]);
        if (it == all.end()) {
            auto failure = ::testing::AssertionFailure() << "no line \"" << expected[i] << "\"";
            if (i > 0) failure << " after \"" << expected[i - 1] << "\"";
            return failure;
        }
        at = it + 1;
    }
    return ::testing::AssertionSuccess();
}

// The lines the companion classes print, in order.
inline std::vector<std::string> companionLines(const std::string& out) {
    std::vector<std::string> picked;
    for (auto& line : lines(out)) {
        if (line.rfind("[AgentReady]", 0) == 0 || line.rfind("[TracedMethods]", 0) == 0) {
            picked.push_back(line);
        }
    }
    return picked;
}

// The 32 hex digits md5sum prints for the file, or "" when it cannot run.
inline std::string md5OfFile(const std::string& path) {
    std::string command = "md5sum '" + path + "'";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "";
    char buf[64] = {0};
    size_t n = fread(buf, 1, 32, p);
    pclose(p);
    return std::string(buf, n);
}

// How many of the connection's class requests name the class.
inline size_t requestCount(const quvtest::ConnectionRecord& conn, const std::string& name) {
    return static_cast<size_t>(
        std::count_if(conn.requests.begin(), conn.requests.end(),
                      [&](const quvtest::ClassRequest& r) { return r.name == name; }));
}

// A JVM's outcome with its stdout split into lines.
struct LinedRun {
    quvtest::JavaResult result;
    std::vector<std::string> lines;
};

inline LinedRun runLined(const quvtest::JavaCommand& cmd) {
    LinedRun run;
    run.result = quvtest::runJava(cmd);
    run.lines = lines(run.result.out);
    return run;
}

// A JVM's outcome with the server's record of its connection.
struct JvmRun {
    quvtest::JavaResult result;
    quvtest::ConnectionRecord conn;  // empty when the JVM never connected
};

inline std::vector<std::string> jdkNames() {
    std::vector<std::string> names;
    for (auto& j : quvtest::availableJdks()) names.push_back(j.name);
    return names;
}

// The available JDK of that name.
inline quvtest::Jdk jdkNamed(const std::string& name) {
    for (auto& j : quvtest::availableJdks()) {
        if (j.name == name) return j;
    }
    throw std::runtime_error("no JDK " + name);
}

// The ids the bundled TracedMethods printed ("[TracedMethods] setTraced <id>").
inline std::multiset<int> tracedIds(const std::string& out) {
    std::multiset<int> ids;
    const std::string tag = "[TracedMethods] setTraced ";
    for (auto& line : lines(out)) {
        if (line.rfind(tag, 0) == 0) ids.insert(std::stoi(line.substr(tag.size())));
    }
    return ids;
}

// The .tm file of an entry: a big-endian count, then the ids.
inline quvtest::Bytes tracedFile(const std::vector<int32_t>& ids) {
    quvtest::WireWriter w;
    w.i32(static_cast<int32_t>(ids.size()));
    for (int32_t id : ids) w.i32(id);
    return w.bytes();
}

// The 300 classes of hook.Many, each with its own id: firstId, firstId + 1, ...
inline std::map<std::string, int32_t> manyClassIds(int32_t firstId) {
    std::map<std::string, int32_t> ids;
    for (int i = 0; i < 300; ++i) {
        char name[32];
        snprintf(name, sizeof name, "hook/Many$C%03d", i);
        ids[name] = firstId + i;
    }
    return ids;
}

// Parameterised by the name of the JDK, so that failures print it; the JVMs
// of a test connect one after the other to its server.
class JdkServerTest : public ::testing::TestWithParam<std::string> {
  protected:
    quvtest::Jdk jdk() const { return jdkNamed(GetParam()); }

    quvtest::JavaCommand fixtureCommand(const std::string& set, const std::string& mainClass,
                                        const quvtest::AgentOptions& options,
                                        std::vector<std::string> args = {}) const {
        return agentCommand(jdk().java(), server.port(), options, set, mainClass, std::move(args),
                            60);
    }

    // Runs the command and, when the JVM connected, waits for the server to
    // finish with that connection and takes its record.
    JvmRun runCommand(const quvtest::JavaCommand& cmd) {
        using namespace std::chrono_literals;
        const int before = server.accepted();
        JvmRun r;
        r.result = quvtest::runJava(cmd);
        EXPECT_FALSE(r.result.timedOut) << r.result.describe();
        if (server.waitForConnections(before + 1, 1s)) {
            EXPECT_TRUE(server.waitForFinished(before + 1, 10s));
            r.conn = server.connection(before);
            EXPECT_FALSE(r.conn.parseError) << r.conn.parseErrorText;
        }
        return r;
    }

    quvtest::TestServer server;
};

}  // namespace jvmtest
