// The demo: runs a small Java program twice under the agent, against the
// bundled test instrumentation server, and shows what happens.
//
// The server gives host id 3, asks for exceptions to be captured and core
// classes to be skipped, and answers the class demo/Greeter with a second
// build of it (and two traced-method ids). The first run starts with an empty
// cache; the second run is answered from the cache.
#include <boost/filesystem.hpp>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "java_runner.h"
#include "test_server.h"

namespace {

const char* kDemoClass = "demo/Greeter";

// Prints the JVM's output, collapsing the one line per class that level 1
// writes into a count, so the rest stays readable.
void showOutput(const std::string& text, const char* stream) {
    std::istringstream in(text);
    std::string line;
    int hookLines = 0;
    auto flushHookLines = [&] {
        if (hookLines > 3) printf("  | ... and %d more \"Loading (hook)\" lines\n", hookLines - 3);
        hookLines = 0;
    };
    while (std::getline(in, line)) {
        bool hookLine = line.rfind("Loading (hook) ", 0) == 0;
        if (hookLine) {
            ++hookLines;
            if (hookLines > 3) continue;
        } else {
            flushHookLines();
        }
        printf("  %s %s\n", stream, line.c_str());
    }
    flushHookLines();
}

// A word as the shell reads it: quoted when it holds anything but plain characters.
std::string shellWord(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+=:,@%") == std::string::npos)
        return s;
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The whole command line, ready to paste into a shell.
std::string commandLine(const quvtest::JavaCommand& cmd) {
    std::string line = shellWord(cmd.java);
    for (const auto& arg : cmd.jvmArgs) line += " " + shellWord(arg);
    if (!cmd.mainClass.empty()) line += " " + shellWord(cmd.mainClass);
    for (const auto& arg : cmd.args) line += " " + shellWord(arg);
    return line;
}

size_t requestsFor(const quvtest::TestServer& server, int connection, const std::string& name) {
    size_t n = 0;
    for (const auto& request : server.connection(connection).requests) n += request.name == name;
    return n;
}

bool runOnce(quvtest::TestServer& server, int index, const std::string& cacheDir,
             const char* title) {
    printf("\n=== %s ===\n", title);
    quvtest::AgentOptions options;
    options.verbose = "1";
    options.cachePath = cacheDir;
    options.clientName = "quv-demo";
    options.extra.push_back("-Dquv.receiver.print=each");  // the receiver's line per report
    quvtest::JavaCommand cmd;
    cmd.jvmArgs = quvtest::agentArgs(server.port(), options);
    quvtest::appendClassPath(cmd, "demo-app");
    cmd.mainClass = "demo.Main";
    printf("$ %s\n", commandLine(cmd).c_str());
    quvtest::JavaResult result = quvtest::runJava(cmd);
    showOutput(result.out, "|");
    showOutput(result.err, "!");
    server.waitForFinished(index + 1, std::chrono::seconds(10));

    quvtest::ConnectionRecord record = server.connection(index);
    printf(
        "--- exit status %d after %.2f s; the server received %zu class requests, %zu for %s%s\n",
        result.exitStatus, result.seconds, record.requests.size(),
        requestsFor(server, index, kDemoClass), kDemoClass,
        record.flushReceived() ? ", then the flush message" : "");
    return result.exitStatus == 0 && !result.timedOut;
}

}  // namespace

int main() {
    try {
        quvtest::TestServer server;
        server.setHostId(3);
        server.setConfig(quvtest::ConfigBlock()
                             .skipCore(1)
                             .captureExceptions(1)
                             .workingSet("demo")
                             .structDbId("demo-db")
                             .end()
                             .bytes());
        server.setPolicy(
            kDemoClass,
            quvtest::ReplyPolicy::replace(
                quvtest::loadClassFile(quvtest::fixtureClassFile("demo-v2", kDemoClass)),
                {101, 102}));

        const std::string cacheDir = QUV_BUILD_DIR "/demo-cache";
        boost::filesystem::remove_all(cacheDir);
        printf("Test instrumentation server on 127.0.0.1:%d (host id 3); it replaces %s.\n",
               server.port(), kDemoClass);

        bool ok =
            runOnce(server, 0, cacheDir, "Run 1: empty cache, every class goes to the server");
        ok = runOnce(server, 1, cacheDir,
                     "Run 2: warm cache, no server exchange for cached classes") &&
             ok;
        bool servedFromCache = requestsFor(server, 1, kDemoClass) == 0;
        printf(
            "\n%s was %s in the second run.\n", kDemoClass,
            servedFromCache ? "answered from the cache" : "sent to the server again (unexpected)");
        printf("Cache: %s\n", cacheDir.c_str());
        return ok && servedFromCache ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "demo failed: %s\n", e.what());
        return 1;
    }
}
