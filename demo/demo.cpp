// The demo: runs a small Java program twice under the agent, against
// quv-server's handler on 127.0.0.1, and shows what happens.
//
// The server gives host id 3, asks for exceptions to be captured and core
// classes to be skipped, and answers from a classes directory that holds a
// second build of demo/Greeter (and two traced-method ids), as
// `quv-server --classes DIR` does. The first run starts with an empty cache;
// the second run is answered from the cache.
#include <sys/wait.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine.h"
#include "options.h"
#include "service.h"

namespace {

// Plays one demo from start to finish: main starts the server engine with a DemoServer as its
// handler, then runOnce launches the JVM through the shell twice and prints what it wrote. The
// handler's callbacks fill one Seen record per connection index under a mutex, while the main
// thread is blocked in runOnce; waitFor hands the finished record over. Run 1 is taken to be
// connection 0 and run 2 connection 1, so the runs must stay in that order and nothing else may
// connect before them.
const char* kDemoClass = "demo/Greeter";

// A file that can't be opened gives an empty string, not an error; main relies on this to detect a
// missing Greeter build.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What one JVM's connection brought.
struct Seen {
    size_t requests = 0;
    size_t replaced = 0;  // answered with the directory's demo/Greeter
    bool flush = false;
    bool finished = false;
};

// The figures of each finished connection, waited for by the runs.
class Connections {
  public:
    void finished(int index, const quvserver::Stats& s) {
        std::lock_guard<std::mutex> lock(mu_);
        Seen& seen = seen_[index];
        seen.requests = s.classesReceived;
        seen.replaced = s.classesReplaced;
        seen.flush = s.flushed;
        seen.finished = true;
        cv_.notify_all();
    }

    // The connection's record once it has finished (bounded wait).
    Seen waitFor(int index) {
        std::unique_lock<std::mutex> lock(mu_);
        // The result of the wait is ignored: after 10 seconds the caller gets whatever was
        // recorded so far, or an all-default record if that index never connected.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_[index].finished; });
        return seen_[index];
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int, Seen> seen_;
};

// Prints the JVM's output, collapsing the one line per class that level 1
// writes into a count, so the rest stays readable.
void showOutput(const std::string& text, const char* stream) {
    std::istringstream in(text);
    std::string line;
    int hookLines = 0;
    // Ends a run of hook lines. With 10 in a row, three are printed and this reports 7 more; a run
    // of three or fewer adds nothing. The reset makes each run count on its own.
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
    // The text may end inside a run of hook lines, which no later line would then close.
    flushHookLines();
}

// A word as the shell reads it: quoted when it holds anything but plain characters.
std::string shellWord(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+=:,@%") == std::string::npos)
        return s;
    std::string quoted = "'";
    // A single quote can't be escaped inside single quotes, so each one closes the quoting, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'. An empty word comes out as '',
    // which keeps its place as an argument.
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool runOnce(Connections& handler, int port, int index, const std::string& cacheDir,
             const char* title) {
    printf("\n=== %s ===\n", title);
    const std::vector<std::string> words = {
        QUV_JDK_HOME "/bin/java",
        "-agentpath:" QUV_AGENT_PATH,
        "-Dcollector-host=127.0.0.1",
        "-Dcollector-port=" + std::to_string(port),
        "-Dagent-verbose=1",
        "-Dagent-cache-path=" + cacheDir,
        "-Dclient-name=quv-demo",
        "-Xbootclasspath/a:" QUV_JAVA_CLASSES "/companion",
        "-Dquv.receiver.print=each",  // the receiver's line per report
        "-cp",
        QUV_JAVA_CLASSES "/demo-app",
        "demo.Main"};
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + shellWord(w);
    printf("$ %s\n", line.c_str());
    std::fflush(stdout);

    const std::string out = QUV_BUILD_DIR "/demo-run.out";
    const std::string err = QUV_BUILD_DIR "/demo-run.err";
    const auto start = std::chrono::steady_clock::now();
    int status = std::system(
        ("timeout 120 " + line + " </dev/null >" + shellWord(out) + " 2>" + shellWord(err))
            .c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int exitStatus = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    showOutput(readFile(out), "|");
    showOutput(readFile(err), "!");

    Seen seen = handler.waitFor(index);
    printf(
        "--- exit status %d after %.2f s; the server received %zu class requests, %zu for %s%s\n",
        exitStatus, seconds, seen.requests, seen.replaced, kDemoClass,
        seen.flush ? ", then the flush message" : "");
    return exitStatus == 0;
}

}  // namespace

int main() {
    try {
        const std::string greeter = QUV_JAVA_CLASSES "/demo-v2/demo/Greeter.class";
        if (readFile(greeter).empty())
            throw std::runtime_error("no demo-v2 Greeter class: build first");
        // The classes directory: the second Greeter and its traced-method ids.
        const std::string classes = QUV_BUILD_DIR "/demo-classes";
        boost::filesystem::remove_all(classes);
        boost::filesystem::create_directories(classes + "/demo");
        boost::filesystem::copy_file(greeter, classes + "/demo/Greeter.class");
        std::ofstream(classes + "/demo/Greeter.ids") << "101\n102\n";

        quvserver::Options o;
        o.hostId = 3;
        o.skipCore = true;
        o.captureExceptions = true;
        o.workingSet = "demo";
        o.dbId = "demo-db";
        o.classesDir = classes;
        const quvserver::Say quiet = [](const std::string&) {};
        quvserver::Service service(o, quvserver::makeSetup(o, quvserver::readTree(o, quiet)),
                                   quiet);
        Connections seen;
        service.onFinished(
            [&seen](int index, const quvserver::Stats& s) { seen.finished(index, s); });
        quvserver::Engine server(quvserver::EngineOptions{}, service);

        const std::string cacheDir = QUV_BUILD_DIR "/demo-cache";
        boost::filesystem::remove_all(cacheDir);
        printf("Instrumentation server on 127.0.0.1:%d (host id 3); it replaces %s from %s.\n",
               server.port(), kDemoClass, classes.c_str());

        bool ok = runOnce(seen, server.port(), 0, cacheDir,
                          "Run 1: empty cache, every class goes to the server");
        ok = runOnce(seen, server.port(), 1, cacheDir,
                     "Run 2: warm cache, no server exchange for cached classes") &&
             ok;
        bool servedFromCache = seen.waitFor(1).replaced == 0;
        printf(
            "\n%s was %s in the second run.\n", kDemoClass,
            servedFromCache ? "answered from the cache" : "sent to the server again (unexpected)");
        printf("Cache: %s\n", cacheDir.c_str());
        server.stop();
        return ok && servedFromCache ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "demo failed: %s\n", e.what());
        return 1;
    }
}
