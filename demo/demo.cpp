// The demo: runs a small Java program twice under the agent, against the
// server engine on 127.0.0.1, and shows what happens.
//
// The server gives host id 3, asks for exceptions to be captured and core
// classes to be skipped, and answers the class demo/Greeter with a second
// build of it (and two traced-method ids). The first run starts with an empty
// cache; the second run is answered from the cache.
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
#include "protocol/codec.h"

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
    // These requests are counted in requests as well, so this is never the larger of the two.
    size_t demoRequests = 0;
    bool flush = false;
    bool finished = false;
};

// Answers demo/Greeter with its second build, every other class unchanged.
class DemoServer : public quvserver::Handler {
  public:
    explicit DemoServer(quvserver::Bytes greeter) : greeter_(std::move(greeter)) {}

    quvserver::Action handshake(const quvserver::ConnectionInfo& c,
                                const quvproto::Handshake&) override {
        std::lock_guard<std::mutex> lock(mu_);
        // Creates the record at the handshake, so a JVM that asks for no class still has one with
        // zero counts.
        seen_[c.index];
        quvserver::Bytes answer = quvproto::encodeHostId(3);
        quvserver::Bytes block = quvproto::ConfigBlock()
                                     .skipCore(1)
                                     .captureExceptions(1)
                                     .workingSet("demo")
                                     .structDbId("demo-db")
                                     .end()
                                     .bytes();
        // The host id goes first and the configuration block follows it in the same send.
        answer.insert(answer.end(), block.begin(), block.end());
        return quvserver::Action::send(std::move(answer));
    }

    quvserver::Action classRequest(const quvserver::ConnectionInfo& c,
                                   quvserver::ClassRequest&& req) override {
        std::lock_guard<std::mutex> lock(mu_);
        Seen& s = seen_[c.index];
        ++s.requests;
        if (req.name != kDemoClass)
            return quvserver::Action::send(quvproto::encodeUnchangedReply());
        ++s.demoRequests;
        return quvserver::Action::send(quvproto::encodeReplacementReply(greeter_, {101, 102}));
    }

    quvserver::Action flush(const quvserver::ConnectionInfo& c) override {
        std::lock_guard<std::mutex> lock(mu_);
        seen_[c.index].flush = true;
        return {};
    }

    void finished(const quvserver::ConnectionInfo& c, bool) override {
        std::lock_guard<std::mutex> lock(mu_);
        seen_[c.index].finished = true;
        // Wakes the waiter whichever connection ended; its predicate then checks the index it is
        // waiting for.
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
    const quvserver::Bytes greeter_;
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

// Returns true when the JVM exits with status 0; the server's counts are printed but don't affect
// the result. The index must be the number the engine gives this run's connection.
bool runOnce(DemoServer& handler, int port, int index, const std::string& cacheDir,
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
    // Without the flush, the title and command could sit in the stdio buffer until the JVM has
    // exited when stdout is not a terminal.
    std::fflush(stdout);

    // Both runs write to the same two files, so each run's output has to be read before the next
    // run truncates them.
    const std::string out = QUV_BUILD_DIR "/demo-run.out";
    const std::string err = QUV_BUILD_DIR "/demo-run.err";
    const auto start = std::chrono::steady_clock::now();
    int status = std::system(
        ("timeout 120 " + line + " </dev/null >" + shellWord(out) + " 2>" + shellWord(err))
            .c_str());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // system() returns a wait status, or -1 if it failed itself, hence the test before decoding. A
    // JVM stopped by the time limit shows up as 124, the exit code of timeout, and so counts as a
    // failed run.
    const int exitStatus = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    showOutput(readFile(out), "|");
    showOutput(readFile(err), "!");

    // The JVM's exit does not mean the server has handled the end of the connection yet, so the
    // counts are read after finished has been called.
    Seen seen = handler.waitFor(index);
    printf(
        "--- exit status %d after %.2f s; the server received %zu class requests, %zu for %s%s\n",
        exitStatus, seconds, seen.requests, seen.demoRequests, kDemoClass,
        seen.flush ? ", then the flush message" : "");
    return exitStatus == 0;
}

}  // namespace

int main() {
    try {
        const std::string greeter = readFile(QUV_JAVA_CLASSES "/demo-v2/demo/Greeter.class");
        if (greeter.empty()) throw std::runtime_error("no demo-v2 Greeter class: build first");
        DemoServer handler(quvserver::Bytes(greeter.begin(), greeter.end()));
        // Declared after the handler, so the engine is destroyed first, also when an exception
        // leaves the block.
        quvserver::Engine server(quvserver::EngineOptions{}, handler);

        const std::string cacheDir = QUV_BUILD_DIR "/demo-cache";
        // Entries left by an earlier demo would otherwise answer classes in run 1.
        boost::filesystem::remove_all(cacheDir);
        printf("Instrumentation server on 127.0.0.1:%d (host id 3); it replaces %s.\n",
               server.port(), kDemoClass);

        bool ok = runOnce(handler, server.port(), 0, cacheDir,
                          "Run 1: empty cache, every class goes to the server");
        // runOnce stands before ok in the condition so that the second run takes place even when
        // the first one failed.
        ok = runOnce(handler, server.port(), 1, cacheDir,
                     "Run 2: warm cache, no server exchange for cached classes") &&
             ok;
        // runOnce has already waited for this record, so once the connection has finished this
        // returns at once.
        bool servedFromCache = handler.waitFor(1).demoRequests == 0;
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
