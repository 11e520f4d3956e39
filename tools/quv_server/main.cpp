// quv-server: an instrumentation server to try the agent with, and to leave
// running. It listens, prints the options to add to `java`, and answers every
// JVM that connects: every class unchanged, or from --classes DIR. The server
// engine serves the connections on a few threads.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "class_files.h"
#include "dir_files.h"
#include "engine.h"
#include "java_options.h"
#include "log_queue.h"
#include "log_text.h"
#include "options.h"
#include "protocol/codec.h"
#include "service.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxClassLength = size_t(64) << 20;  // a longer request is garbage
constexpr auto kHandshakeLimit = std::chrono::seconds(5);
// A serving thread for each processor, 4 to 16: each serves its connections
// one request after another, so that on a busy machine, where any thread may
// wait for a processor, fewer threads would hold up more JVMs at a time. Each
// takes three descriptors: with few descriptors (0: not known), they take at
// most an eighth of them.
int servingThreads(size_t descriptors) {
    const unsigned n = std::thread::hardware_concurrency();
    int threads = static_cast<int>(std::min(16u, std::max(4u, n)));
    if (descriptors != 0 && descriptors / 24 < static_cast<size_t>(threads))
        threads = static_cast<int>(std::max<size_t>(1, descriptors / 24));
    return threads;
}
constexpr auto kLastLinesWait = std::chrono::seconds(2);  // for the log at exit

// Standard output goes through the log queue (it outlives main: its writer
// may be stuck in a write to an output nobody reads).
quvserver::LogQueue* gLog = new quvserver::LogQueue(stdout);

void say(const std::string& line) { gLog->put(line); }

void complain(const std::string& line) {
    std::fprintf(stderr, "quv-server: %s\n", line.c_str());
    std::fflush(stderr);
}

// Ends the program once the log is written, or after a while without
// waiting for an output that is not read.
[[noreturn]] void finish(int status) {
    if (!gLog->drain(kLastLinesWait)) std::_Exit(status);
    std::fflush(stdout);
    std::exit(status);
}

// The real path of what the environment variable names, or else of the file
// beside this program.
std::string locate(const char* variable, const fs::path& besideProgram, const char* what) {
    const char* given = std::getenv(variable);
    // A variable that is set but empty counts as not set.
    fs::path p = given && *given ? fs::path(given) : besideProgram;
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) {
        complain(std::string("warning: no ") + what + " at " + p.string() + " (set " + variable +
                 ")");
        // A missing file is only a warning: the server still runs and prints the path it expected,
        // so the command line shows what has to be put in place.
        return fs::absolute(p, ec).string();
    }
    return real.string();
}

// The first of the paths that exists, else the first.
fs::path firstExisting(std::initializer_list<std::string> paths) {
    std::error_code ec;
    for (const auto& p : paths)
        if (fs::exists(fs::u8path(p), ec)) return fs::u8path(p);
    return fs::u8path(*paths.begin());
}

// Absolute form of a directory option; checks it (and creates --record's).
bool prepareDirectories(quvserver::Options& o) {
    std::error_code ec;
    if (!o.classesDir.empty()) {
        o.classesDir = fs::absolute(o.classesDir, ec).lexically_normal().string();
        if (!fs::is_directory(o.classesDir, ec)) {
            complain("--classes: no directory " + o.classesDir);
            return false;
        }
    }
    if (!o.recordDir.empty()) {
        o.recordDir = fs::absolute(o.recordDir, ec).lexically_normal().string();
        fs::create_directories(o.recordDir, ec);
        if (!fs::is_directory(o.recordDir, ec)) {
            complain("--record: cannot create the directory " + o.recordDir);
            return false;
        }
    }
    while (o.classesDir.size() > 1 && o.classesDir.back() == '/') o.classesDir.pop_back();
    while (o.recordDir.size() > 1 && o.recordDir.back() == '/') o.recordDir.pop_back();
    return true;
}

// Memory freed by a connection goes back to the system: large buffers (a
// class arriving) are mapped on their own and unmapped when freed, instead
// of the allocator's threshold rising to keep them in its heaps.
void giveBackLargeBuffers() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

// The descriptors the connections allowed need, as far as the hard limit
// lets; returns the soft limit then (0: not known).
size_t raiseDescriptorLimit(size_t wanted) {
#ifndef _WIN32
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
        struct rlimit raised = lim;
        raised.rlim_cur =
            lim.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, lim.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(lim.rlim_cur);
#else
    (void)wanted;
    return 0;
#endif
}

std::string mib(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    quvserver::ParseResult parsed = quvserver::parseOptions(args);
    if (!parsed.error.empty()) {
        complain(parsed.error + "\nTry quv-server --help.");
        return 2;
    }
    quvserver::Options o = parsed.options;
    if (o.help) {
        std::fputs(quvserver::usage().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::printf("quv-server %s\n", QUV_VERSION);
        return 0;
    }
    if (!prepareDirectories(o)) return 2;
    const int hostBits = o.hostBits.value_or(8);
    if (o.hostId < 0 || (static_cast<int64_t>(o.hostId) >> hostBits) != 0) {
        complain("warning: host id " + std::to_string(o.hostId) + " does not fit in " +
                 std::to_string(hostBits) +
                 " host bits: agents will stop with \"Host id overflow.\"");
    }
    std::string noThread;
    const bool logThread = gLog->start(&noThread);
    if (!logThread) {
        complain("warning: no thread for the log (" + noThread +
                 "): the serving threads write it, and an output nobody reads holds them up");
    }
    std::shared_ptr<const quvserver::ClassTree> tree;
    if (!o.classesDir.empty()) {
        try {
            tree = quvserver::readTree(o, say);
        } catch (const std::exception& e) {
            complain(e.what());
            finish(2);
        }
    }
    const fs::path dir = fs::u8path(quvserver::programDirectory());
    const quvserver::Shell shell = quvserver::nativeShell();
    const quvserver::Layout built =
        quvserver::buildLayout(dir.u8string(), QUV_AGENT_FILE_NAME, shell);
    const quvserver::Layout installed =
        quvserver::installedLayout(dir.u8string(), QUV_AGENT_FILE_NAME, shell);
    const std::string agent =
        locate("QUV_AGENT_LIB", firstExisting({built.agent, installed.agent}), "agent library");
    const std::string companion =
        locate("QUV_COMPANION_DIR", firstExisting({built.companion, installed.companion}),
               "companion classes");

#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    giveBackLargeBuffers();
    const size_t descriptors = raiseDescriptorLimit(o.maxConnections + 64);
    // Ctrl-C and SIGTERM stop the server, SIGHUP reloads --classes: waited for on this thread.
    boost::asio::io_context signals;
    boost::asio::signal_set stopSignals(signals, SIGINT, SIGTERM);
#ifdef SIGHUP
    boost::asio::signal_set reloadSignal(signals, SIGHUP);
#endif

    try {
        quvserver::Service service(o, quvserver::makeSetup(o, tree), say);
        quvserver::EngineOptions eo;
        eo.address = o.bind;
        eo.port = o.port;
        const int threads = servingThreads(descriptors);
        eo.threads = threads;
        eo.maxConnections = o.maxConnections;
        eo.maxPerPeer = o.maxPerPeer;
        eo.maxBuffered = o.maxBuffered;
        eo.handshakeLimit = kHandshakeLimit;
        eo.maxClassLength = kMaxClassLength;
        quvserver::Engine server(eo, service);

        const std::shared_ptr<const quvserver::Setup> first = service.setup();
        const std::string host = o.bind == "0.0.0.0" ? "127.0.0.1" : o.bind;
        say("quv-server listening on " + o.bind + ":" + std::to_string(server.port()));
        say(std::string("Configuration: host id ") + std::to_string(o.hostId) +
            (o.hostBits ? ", host bits " + std::to_string(*o.hostBits) : "") +
            ", skip core classes " + (o.skipCore ? "yes" : "no") + ", capture exceptions " +
            (o.captureExceptions ? "yes" : "no") + ", working set \"" +
            (o.workingSet ? *o.workingSet : quvserver::derivedWorkingSet(o)) + "\"" +
            (o.workingSet ? "" : " (derived)") + ", db id \"" + first->dbId + "\"" +
            (o.dbId ? "" : " (derived)"));
        if (!o.dbId) {
            say("Database id " + first->dbId + ": a digest of the mode, the options and " +
                (tree ? "the classes in " + o.classesDir : std::string("no classes directory")) +
                "; agents' caches are kept apart by it");
        }
        say("Limits: " + std::to_string(o.maxConnections) + " connections, " +
            std::to_string(o.maxPerPeer) + " from one address, " + mib(o.maxBuffered) +
            " buffered for requests in all, " + std::to_string(kHandshakeLimit.count()) +
            " s for a handshake, " + mib(kMaxClassLength) + " for a class, " +
            std::to_string(server.threads()) + (server.threads() == 1 ? " thread" : " threads"));
        if (server.threads() < threads) {
            say("warning: only " + std::to_string(server.threads()) + " of " +
                std::to_string(threads) + " serving threads could be started (" +
                server.threadError() + "); serving with " + std::to_string(server.threads()));
        }
        if (descriptors != 0 && descriptors < o.maxConnections + 16) {
            say("warning: the process may open " + std::to_string(descriptors) +
                " descriptors, fewer than the connections allowed: past them new connections "
                "wait");
        }
        say(tree ? "Answers: " + o.classesDir +
                       "/<class name>.class where it exists, otherwise "
                       "unchanged; " +
                       std::to_string(tree->classes.size()) +
                       " classes read at start (SIGHUP reads them again)"
                 : "Answers: every class unchanged");
        if (!o.recordDir.empty()) say("Recording every class received in " + o.recordDir);
        say("Add to the java command line:");
        // The agent appends the companion classes beside it by itself; those
        // of QUV_COMPANION_DIR need the flag.
        const char* companionDir = std::getenv("QUV_COMPANION_DIR");
        const bool companionElsewhere = companionDir != nullptr && *companionDir != '\0';
        say("  " + quvserver::javaOptions(agent, host, server.port(),
                                          companionElsewhere ? companion : "", shell));
        say("Stop with Ctrl-C.");

#ifdef SIGHUP
        std::function<void()> awaitReload = [&] {
            reloadSignal.async_wait([&](const boost::system::error_code& ec, int) {
                if (ec) return;
                if (o.classesDir.empty()) {
                    say("SIGHUP: nothing to read again without --classes");
                } else {
                    try {
                        const std::string before = service.setup()->dbId;
                        auto next = quvserver::makeSetup(o, quvserver::readTree(o, say));
                        service.setSetup(next);
                        say("Read " + o.classesDir +
                            " again: " + std::to_string(next->tree->classes.size()) +
                            " classes, database id " + next->dbId +
                            (next->dbId == before ? " (unchanged)" : " (was " + before + ")") +
                            "; JVMs that connect from now on are answered from it");
                    } catch (const std::exception& e) {
                        say(std::string("SIGHUP: ") + e.what() +
                            "; still serving what was read before");
                    }
                }
                awaitReload();
            });
        };
        awaitReload();
#endif
        int signal = 0;
        stopSignals.async_wait([&](const boost::system::error_code&, int n) {
            signal = n;
            signals.stop();
        });
        signals.run();
        say(std::string("quv-server stopping (") + (signal == SIGINT ? "Interrupt" : "Terminated") +
            ")");
        server.stop();
        const int served = server.accepted();
        const uint64_t dropped = gLog->dropped();
        say("quv-server stopped after " + std::to_string(served) +
            (served == 1 ? " connection" : " connections") +
            (dropped ? ", " + std::to_string(dropped) + " log lines dropped" : ""));
    } catch (const std::exception& e) {
        complain(e.what());
        finish(1);
    }
    finish(0);
}
