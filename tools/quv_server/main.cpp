// quv-server: an instrumentation server to try the agent with, and to leave
// running. It listens, prints the options to add to `java`, and answers every
// JVM that connects: every class unchanged, or from --classes DIR. The server
// engine serves the connections on a few threads.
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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "cache/md5.h"
#include "class_files.h"
#include "dir_files.h"
#include "engine.h"
#include "java_options.h"
#include "log_queue.h"
#include "log_text.h"
#include "options.h"
#include "protocol/codec.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxClassLength = size_t(64) << 20;  // a longer request is garbage
constexpr auto kHandshakeLimit = std::chrono::seconds(5);
constexpr int kThreads = 4;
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
    fs::path p = given && *given ? fs::path(given) : besideProgram;
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) {
        complain(std::string("warning: no ") + what + " at " + p.string() + " (set " + variable +
                 ")");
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

std::string tagOf(int connection) { return "[conn " + std::to_string(connection) + "]"; }

// What decides the answers, as one JVM's connection gets it at its
// handshake: the configuration block (with the database id) and the
// snapshot of --classes it is answered from. A reload makes a new one;
// connections made before keep theirs, so that each JVM's answers agree
// with the id its cache keeps them under.
struct Setup {
    std::shared_ptr<const quvserver::ClassTree> tree;  // null: every class unchanged
    std::string dbId;
    quvserver::Bytes config;
};

// What one connection did, for its closing line.
struct Stats {
    std::string peer;
    bool handshake = false;
    std::string clientName;
    std::string error;
    std::string limit;  // the limit it was closed for
    std::shared_ptr<const Setup> setup;
    size_t classesReceived = 0;
    size_t classesAnswered = 0;
    size_t classesReplaced = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
};

std::string summary(int index, const Stats& r, bool closedByServer) {
    std::string who = r.handshake && r.error.empty()
                          ? "\"" + quvserver::escapeText(r.clientName) + "\""
                          : "from " + r.peer;
    std::string how = !r.error.empty() ? "closed, protocol error: " + quvserver::escapeText(r.error)
                      : !r.limit.empty() ? "closed by the server, " + r.limit
                      : closedByServer   ? "closed by the server"
                                         : "finished";
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - r.startedAt).count();
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    return tagOf(index) + " " + who + " " + how + ": " + std::to_string(r.classesReceived) +
           " classes received, " + std::to_string(r.classesAnswered) + " answered (" +
           std::to_string(r.classesReplaced) + " replaced), " + std::to_string(r.bytesIn) +
           " bytes in, " + std::to_string(r.bytesOut) + " bytes out, " + time;
}

// The working set sent when none is given: the mode and the options that
// change the answers, for the agent to keep beside its cache (for example
// "--classes /srv/instr, skip core").
std::string derivedWorkingSet(const quvserver::Options& o) {
    std::string text = o.classesDir.empty() ? "every class unchanged" : "--classes " + o.classesDir;
    if (o.skipCore) text += ", skip core";
    if (o.captureExceptions) text += ", capture exceptions";
    if (o.hostBits) text += ", host bits " + std::to_string(*o.hostBits);
    if (text.size() > 0xFFFF) text.resize(0xFFFF);
    return text;
}

quvserver::Bytes configBlock(const quvserver::Options& o, const std::string& dbId) {
    quvproto::ConfigBlock block;
    if (o.skipCore) block.skipCore(1);
    if (o.captureExceptions) block.captureExceptions(1);
    if (o.hostBits) block.hostBits(static_cast<uint8_t>(*o.hostBits));
    block.workingSet(o.workingSet ? *o.workingSet : derivedWorkingSet(o));
    block.structDbId(dbId);
    return block.end().bytes();
}

// The database id that keys the agents' caches: a digest of everything that
// decides the answers (the mode, the configuration options, the classes served).
std::string derivedDbId(const quvserver::Options& o, const quvserver::ClassTree* tree) {
    std::string what = std::string("quv-server;mode=") + (tree ? "classes" : "unchanged") +
                       ";skip-core=" + (o.skipCore ? "1" : "0") +
                       ";capture-exceptions=" + (o.captureExceptions ? "1" : "0") +
                       ";host-bits=" + (o.hostBits ? std::to_string(*o.hostBits) : "-");
    if (tree) what += ";classes=" + tree->digest;
    unsigned char sig[MD5_SIZE];
    md5_buffer(what.data(), static_cast<unsigned int>(what.size()), sig);
    char text[MD5_STRING_SIZE];
    md5_sig_to_string(sig, text, sizeof text);
    return text;
}

std::shared_ptr<const Setup> makeSetup(const quvserver::Options& o,
                                       std::shared_ptr<const quvserver::ClassTree> tree) {
    auto setup = std::make_shared<Setup>();
    setup->tree = std::move(tree);
    setup->dbId = o.dbId ? *o.dbId : derivedDbId(o, setup->tree.get());
    setup->config = configBlock(o, setup->dbId);
    return setup;
}

// Reads --classes, says what it skipped; throws std::runtime_error.
std::shared_ptr<const quvserver::ClassTree> readTree(const quvserver::Options& o) {
    auto tree = std::make_shared<quvserver::ClassTree>(quvserver::loadTree(o.classesDir));
    const size_t shown = std::min<size_t>(tree->skipped.size(), 20);
    for (size_t i = 0; i < shown; ++i) say("Not served: " + tree->skipped[i]);
    if (tree->skipped.size() > shown)
        say("Not served: " + std::to_string(tree->skipped.size() - shown) + " more files");
    if (!o.recordDir.empty()) {
        std::string why = quvserver::overlap(o.classesDir, tree->directories, o.recordDir);
        if (!why.empty()) throw std::runtime_error(why + ": the two directories may not overlap");
    }
    return tree;
}

// Answers every connection: the configuration, then each class from the
// snapshot of the classes directory or unchanged; one line per connection.
class Service : public quvserver::Handler {
  public:
    Service(const quvserver::Options& o, std::shared_ptr<const Setup> setup)
        : o_(o), setup_(std::move(setup)) {}

    std::shared_ptr<const Setup> setup() const {
        std::lock_guard<std::mutex> lock(mu_);
        return setup_;
    }
    // For connections made from now on.
    void setSetup(std::shared_ptr<const Setup> s) {
        std::lock_guard<std::mutex> lock(mu_);
        setup_ = std::move(s);
    }

    quvserver::Action accepted(const quvserver::ConnectionInfo& c) override {
        std::lock_guard<std::mutex> lock(mu_);
        stats_[c.index].peer = c.peer;
        return {};
    }

    quvserver::Action handshake(const quvserver::ConnectionInfo& c,
                                const quvproto::Handshake& h) override {
        std::shared_ptr<const Setup> setup;
        {
            std::lock_guard<std::mutex> lock(mu_);
            Stats& s = stats_[c.index];
            s.handshake = true;
            s.clientName = h.clientName;
            s.setup = setup = setup_;
        }
        say(tagOf(c.index) + " \"" + quvserver::escapeText(h.clientName) + "\" connected from " +
            c.peer);
        quvserver::Bytes answer = quvproto::encodeHostId(o_.hostId);
        answer.insert(answer.end(), setup->config.begin(), setup->config.end());
        return counted(c, std::move(answer), false);
    }

    quvserver::Action classRequest(const quvserver::ConnectionInfo& c,
                                   quvserver::ClassRequest&& req) override {
        const std::string tag = tagOf(c.index);
        const std::string shownName = quvserver::escapeText(req.name);
        std::shared_ptr<const Setup> mine, latest;
        {
            std::lock_guard<std::mutex> lock(mu_);
            Stats& s = stats_[c.index];
            ++s.classesReceived;
            mine = s.setup;
            latest = setup_;
        }
        if (!o_.recordDir.empty()) {
            try {
                quvserver::recordClass(
                    o_.recordDir, req.name, req.classBytes,
                    latest->tree ? latest->tree->directories : quvserver::DirIds{});
            } catch (const std::exception& e) {
                say(tag + " not recorded: " + e.what());
            }
        }
        quvserver::Bytes reply = quvproto::encodeUnchangedReply();
        bool replaced = false;
        std::string outcome = "unchanged";
        if (mine && mine->tree) {
            auto found = mine->tree->classes.find(req.name);
            if (found != mine->tree->classes.end()) {
                const quvserver::ClassAnswer& a = found->second;
                outcome = "replaced by " + quvserver::escapeText(a.path) + " (" +
                          std::to_string(a.classBytes.size()) + " bytes, " +
                          std::to_string(a.ids.size()) + " ids)";
                reply = quvproto::encodeReplacementReply(a.classBytes, a.ids);
                replaced = true;
            }
        }
        if (o_.verbose) {
            say(tag + " " + shownName + " (" + std::to_string(req.length) + " bytes): " + outcome);
        }
        return counted(c, std::move(reply), true, replaced);
    }

    void received(const quvserver::ConnectionInfo& c, const uint8_t*, size_t n) override {
        std::lock_guard<std::mutex> lock(mu_);
        stats_[c.index].bytesIn += n;
    }

    void protocolError(const quvserver::ConnectionInfo& c, const std::string& why) override {
        std::lock_guard<std::mutex> lock(mu_);
        Stats& s = stats_[c.index];
        if (s.error.empty()) s.error = why;
    }

    void overLimit(const quvserver::ConnectionInfo& c, const std::string& why) override {
        std::lock_guard<std::mutex> lock(mu_);
        stats_[c.index].limit = why + " (--max-buffered)";
    }

    void finished(const quvserver::ConnectionInfo& c, bool closedByServer) override {
        Stats s;
        {
            std::lock_guard<std::mutex> lock(mu_);
            s = std::move(stats_[c.index]);
            stats_.erase(c.index);
        }
        say(summary(c.index, s, closedByServer));
    }

    void log(const std::string& line) override { say(line); }

  private:
    quvserver::Action counted(const quvserver::ConnectionInfo& c, quvserver::Bytes bytes,
                              bool isReply, bool replaced = false) {
        const size_t n = bytes.size();
        quvserver::Action a = quvserver::Action::send(std::move(bytes));
        a.sent = [this, c, n, isReply, replaced] {
            std::lock_guard<std::mutex> lock(mu_);
            Stats& s = stats_[c.index];
            s.bytesOut += n;
            if (isReply) ++s.classesAnswered;
            if (replaced) ++s.classesReplaced;
        };
        return a;
    }

    const quvserver::Options& o_;
    mutable std::mutex mu_;
    std::shared_ptr<const Setup> setup_;
    std::map<int, Stats> stats_;
};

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
            tree = readTree(o);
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
        Service service(o, makeSetup(o, tree));
        quvserver::EngineOptions eo;
        eo.address = o.bind;
        eo.port = o.port;
        eo.threads = kThreads;
        eo.maxConnections = o.maxConnections;
        eo.maxPerPeer = o.maxPerPeer;
        eo.maxBuffered = o.maxBuffered;
        eo.handshakeLimit = kHandshakeLimit;
        eo.maxClassLength = kMaxClassLength;
        eo.closeOnBadMagic = true;
        quvserver::Engine server(eo, service);

        const std::shared_ptr<const Setup> first = service.setup();
        const std::string host = o.bind == "0.0.0.0" ? "127.0.0.1" : o.bind;
        say("quv-server listening on " + o.bind + ":" + std::to_string(server.port()));
        say(std::string("Configuration: host id ") + std::to_string(o.hostId) +
            (o.hostBits ? ", host bits " + std::to_string(*o.hostBits) : "") +
            ", skip core classes " + (o.skipCore ? "yes" : "no") + ", capture exceptions " +
            (o.captureExceptions ? "yes" : "no") + ", working set \"" +
            (o.workingSet ? *o.workingSet : derivedWorkingSet(o)) + "\"" +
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
        if (server.threads() < kThreads) {
            say("warning: only " + std::to_string(server.threads()) + " of " +
                std::to_string(kThreads) + " serving threads could be started (" +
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
        say("  " + quvserver::javaOptions(agent, host, server.port(), companion, shell));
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
                        auto next = makeSetup(o, readTree(o));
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
