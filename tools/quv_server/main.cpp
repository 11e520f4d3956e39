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
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cache/md5.h"
#include "class_files.h"
#include "dir_files.h"
#include "engine.h"
#include "log_text.h"
#include "options.h"
#include "protocol/codec.h"

namespace fs = std::filesystem;

namespace {

// 64 << 20 is 67108864 bytes; main hands this to the engine and prints it as 64 MiB.
constexpr size_t kMaxClassLength = size_t(64) << 20;  // a longer request is garbage
constexpr auto kHandshakeLimit = std::chrono::seconds(5);
constexpr int kThreads = 4;

// Shared by say and complain, so lines from different threads do not mix even when stdout and
// stderr go to the same terminal.
std::mutex sayMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(sayMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Without the flush, lines would sit in the buffer when stdout is a pipe or a file, and
    // whoever waits for the listening line would not see it.
    std::fflush(stdout);
}

void complain(const std::string& line) {
    std::lock_guard<std::mutex> lock(sayMutex);
    std::fprintf(stderr, "quv-server: %s\n", line.c_str());
    std::fflush(stderr);
}

// The path as a shell word: quoted when it holds anything but plain characters.
std::string shellWord(const std::string& s) {
    if (s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                            "/._-+=:,@%") == std::string::npos)
        return s;
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote in the path closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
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
fs::path firstExisting(std::initializer_list<fs::path> paths) {
    std::error_code ec;
    // A path whose existence cannot be determined counts as absent. The list must hold at least
    // one path, since the first is the fallback and the one named in locate's warning.
    for (const auto& p : paths)
        if (fs::exists(p, ec)) return p;
    return *paths.begin();
}

std::string tagOf(int connection) { return "[conn " + std::to_string(connection) + "]"; }

// What one connection did, for its closing line.
struct Stats {
    // Entries are created and changed under Service's mutex. finished moves the record out before
    // it is printed, so summary needs no lock.
    std::string peer;
    bool handshake = false;
    std::string clientName;
    std::string error;
    size_t classesReceived = 0;
    size_t classesAnswered = 0;
    size_t classesReplaced = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    // Set when the map entry is created, which accepted does first, so the duration includes the
    // wait for the handshake.
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
};

std::string summary(int index, const Stats& r, bool closedByServer) {
    // The client name is used only after a handshake and without a protocol error; otherwise the
    // peer address identifies the connection. Names and error texts can come from the other end,
    // so they are escaped before they reach the log.
    std::string who = r.handshake && r.error.empty()
                          ? "\"" + quvserver::escapeText(r.clientName) + "\""
                          : "from " + r.peer;
    // A protocol error takes precedence over closedByServer, so the line gives the cause and not
    // just the closing.
    std::string how = !r.error.empty() ? "closed, protocol error: " + quvserver::escapeText(r.error)
                      : closedByServer ? "closed by the server"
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

// Optional settings are tested for presence, not value: --host-bits 0 is sent as 0, while leaving
// the option out sends nothing and the agent keeps its default. The cast to uint8_t loses nothing
// because parseOptions limits the value to 0 to 255.
quvserver::Bytes configBlock(const quvserver::Options& o) {
    quvproto::ConfigBlock block;
    if (o.skipCore) block.skipCore(1);
    if (o.captureExceptions) block.captureExceptions(1);
    if (o.hostBits) block.hostBits(static_cast<uint8_t>(*o.hostBits));
    if (o.workingSet) block.workingSet(*o.workingSet);
    if (o.dbId) block.structDbId(*o.dbId);
    return block.end().bytes();
}

// The database id that keys the agents' caches: a digest of everything that
// decides the answers (the mode, the configuration options, the classes tree).
std::string derivedDbId(const quvserver::Options& o) {
    // With no options the text is
    // quv-server;mode=unchanged;skip-core=0;capture-exceptions=0;host-bits=- and the id is its
    // MD5. Changing this format changes the derived ids, so agents would no longer match caches
    // keyed by the old ones. An explicit --host-bits 8 also differs from leaving it out, as 8
    // replaces the dash.
    std::string what = std::string("quv-server;mode=") +
                       (o.classesDir.empty() ? "unchanged" : "classes") +
                       ";skip-core=" + (o.skipCore ? "1" : "0") +
                       ";capture-exceptions=" + (o.captureExceptions ? "1" : "0") +
                       ";host-bits=" + (o.hostBits ? std::to_string(*o.hostBits) : "-");
    // The digest is taken once at start, so class files changed while the server runs do not
    // change the id.
    if (!o.classesDir.empty()) what += ";classes=" + quvserver::treeDigest(o.classesDir);
    unsigned char sig[MD5_SIZE];
    md5_buffer(what.data(), static_cast<unsigned int>(what.size()), sig);
    char text[MD5_STRING_SIZE];
    md5_sig_to_string(sig, text, sizeof text);
    return text;
}

// Answers every connection: the configuration, then each class from the
// classes directory or unchanged; one line per connection.
class Service : public quvserver::Handler {
  public:
    // Keeps a reference to the options, so they must outlive the service. The configuration block
    // is encoded here once, which is why main fills in the database id before building the
    // service.
    explicit Service(const quvserver::Options& o) : o_(o), config_(configBlock(o)) {}

    quvserver::Action accepted(const quvserver::ConnectionInfo& c) override {
        std::lock_guard<std::mutex> lock(mu_);
        // Indexing the map creates the connection's record; the later callbacks find it by the
        // same index.
        stats_[c.index].peer = c.peer;
        return {};
    }

    quvserver::Action handshake(const quvserver::ConnectionInfo& c,
                                const quvproto::Handshake& h) override {
        {
            // The lock covers only the record and is released before say, so mu_ and sayMutex are
            // not held together here.
            std::lock_guard<std::mutex> lock(mu_);
            Stats& s = stats_[c.index];
            s.handshake = true;
            s.clientName = h.clientName;
        }
        say(tagOf(c.index) + " \"" + quvserver::escapeText(h.clientName) + "\" connected from " +
            c.peer);
        quvserver::Bytes answer = quvproto::encodeHostId(o_.hostId);
        // The host id goes first and the configuration block follows in the same buffer, so both
        // leave as one send.
        answer.insert(answer.end(), config_.begin(), config_.end());
        // Passing false keeps the handshake answer out of the count of classes answered; its bytes
        // still count.
        return counted(c, std::move(answer), false);
    }

    quvserver::Action classRequest(const quvserver::ConnectionInfo& c,
                                   quvserver::ClassRequest&& req) override {
        const std::string tag = tagOf(c.index);
        const std::string shownName = quvserver::escapeText(req.name);
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++stats_[c.index].classesReceived;
        }
        // Recording happens before the lookup and keeps the bytes as received, not the
        // replacement. A failure such as a full disk is logged and the JVM still gets its answer.
        if (!o_.recordDir.empty()) {
            try {
                quvserver::recordClass(o_.recordDir, req.name, req.classBytes);
            } catch (const std::exception& e) {
                say(tag + " not recorded: " + quvserver::escapeText(e.what()));
            }
        }
        // The unchanged reply is prepared first, and the replacement is assigned only once it is
        // fully encoded. If the lookup or the encoding throws, the JVM still gets a valid reply.
        quvserver::Bytes reply = quvproto::encodeUnchangedReply();
        bool replaced = false;
        std::string outcome = "unchanged";
        if (!o_.classesDir.empty()) {
            try {
                // The directory is consulted on each request, with no copy kept here. An empty
                // result means no replacement for this name.
                if (auto found = quvserver::findClass(o_.classesDir, req.name)) {
                    outcome = "replaced by " + quvserver::escapeText(found->path) + " (" +
                              std::to_string(found->classBytes.size()) + " bytes, " +
                              std::to_string(found->ids.size()) + " ids)";
                    reply = quvproto::encodeReplacementReply(found->classBytes, found->ids);
                    replaced = true;
                }
            } catch (const std::exception& e) {
                say(tag + " " + shownName +
                    " answered unchanged: " + quvserver::escapeText(e.what()));
            }
        }
        if (o_.verbose) {
            say(tag + " " + shownName + " (" + std::to_string(req.length) + " bytes): " + outcome);
        }
        return counted(c, std::move(reply), true, replaced);
    }

    void received(const quvserver::ConnectionInfo& c, const uint8_t*, size_t n) override {
        std::lock_guard<std::mutex> lock(mu_);
        // Only the length matters here, so the data pointer has no name.
        stats_[c.index].bytesIn += n;
    }

    void protocolError(const quvserver::ConnectionInfo& c, const std::string& why) override {
        std::lock_guard<std::mutex> lock(mu_);
        Stats& s = stats_[c.index];
        // The first error is kept, since later ones are often just its consequences.
        if (s.error.empty()) s.error = why;
    }

    void finished(const quvserver::ConnectionInfo& c, bool closedByServer) override {
        Stats s;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The record is moved out and erased under the lock, so the map does not grow with the
            // number of connections served. Printing waits until the lock is released, so other
            // connections are not held up by slow output.
            s = std::move(stats_[c.index]);
            stats_.erase(c.index);
        }
        say(summary(c.index, s, closedByServer));
    }

    void log(const std::string& line) override { say(line); }

  private:
    quvserver::Action counted(const quvserver::ConnectionInfo& c, quvserver::Bytes bytes,
                              bool isReply, bool replaced = false) {
        // The size has to be read before the move, which may leave bytes empty.
        const size_t n = bytes.size();
        quvserver::Action a = quvserver::Action::send(std::move(bytes));
        // The counters change when this callback runs, not when the reply is built, so a reply
        // that was only prepared is not counted. It captures the connection info by value but the
        // service by pointer, so the service must outlive the engine; main declares it first for
        // that.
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
    const quvserver::Bytes config_;
    // Guards stats_. The options and the configuration block are read without it because they do
    // not change once the service exists.
    std::mutex mu_;
    std::map<int, Stats> stats_;
};

// Absolute form of a directory option; checks it (and creates --record's).
bool prepareDirectories(quvserver::Options& o) {
    std::error_code ec;
    if (!o.classesDir.empty()) {
        // An absolute path keeps its meaning in messages wherever they are read. Normalizing
        // removes . and .. parts but keeps a trailing slash, which is cut at the end so that
        // joined names do not show two.
        o.classesDir = fs::absolute(o.classesDir, ec).lexically_normal().string();
        if (!fs::is_directory(o.classesDir, ec)) {
            complain("--classes: no directory " + o.classesDir);
            return false;
        }
    }
    if (!o.recordDir.empty()) {
        o.recordDir = fs::absolute(o.recordDir, ec).lexically_normal().string();
        fs::create_directories(o.recordDir, ec);
        // The result of create_directories is not tested directly: what counts is whether a
        // directory is there now, whether new or old.
        if (!fs::is_directory(o.recordDir, ec)) {
            complain("--record: cannot create the directory " + o.recordDir);
            return false;
        }
    }
    if (!o.classesDir.empty() && !o.recordDir.empty()) {
        // An empty string means no overlap. Overlapping trees would let recorded originals
        // overwrite replacements or be served as such. The check comes after both directories
        // exist.
        std::string why = quvserver::overlap(o.classesDir, o.recordDir);
        if (!why.empty()) {
            complain(why + ": the two directories may not overlap");
            return false;
        }
    }
    while (o.classesDir.size() > 1 && o.classesDir.back() == '/') o.classesDir.pop_back();
    while (o.recordDir.size() > 1 && o.recordDir.back() == '/') o.recordDir.pop_back();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    quvserver::ParseResult parsed = quvserver::parseOptions(args);
    if (!parsed.error.empty()) {
        // Exit code 2 stands for a bad command line or directory, 1 for a failure while starting
        // or running, and 0 for a normal stop.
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
    // With 8 bits, 255 >> 8 is 0 and fits, while 256 >> 8 is 1 and gives the warning. From 32 bits
    // on each int32_t value is accepted, and the short-circuit also avoids shifting a 64-bit value
    // by up to 255, which is undefined. It is only a warning, so the server starts anyway.
    if (hostBits < 32 && (o.hostId < 0 || (static_cast<int64_t>(o.hostId) >> hostBits) != 0)) {
        complain("warning: host id " + std::to_string(o.hostId) + " does not fit in " +
                 std::to_string(hostBits) +
                 " host bits: agents will stop with \"Host id overflow.\"");
    }
    const fs::path dir = fs::u8path(quvserver::programDirectory());
    // Beside the program in a build tree; in ../lib in an installed or packaged one.
    const std::string agent = locate(
        "QUV_AGENT_LIB",
        firstExisting({dir / QUV_AGENT_FILE_NAME, dir.parent_path() / "lib" / QUV_AGENT_FILE_NAME}),
        "agent library");
    const std::string companion =
        locate("QUV_COMPANION_DIR",
               firstExisting({dir / "java" / "companion",
                              dir.parent_path() / "lib" / "quv-agent-companion.jar"}),
               "companion classes");

#ifdef SIGPIPE
    // Writing to a connection the JVM has closed would otherwise end the whole process; ignored,
    // it becomes an ordinary write error on that connection.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Ctrl-C and SIGTERM stop the server: waited for on this thread.
    boost::asio::io_context signals;
    // Registered before the engine is built, so a signal that arrives during startup is queued for
    // the wait below and does not kill the process.
    boost::asio::signal_set stopSignals(signals, SIGINT, SIGTERM);

    try {
        const bool derived = !o.dbId;
        // This must precede the service, whose constructor encodes the id. It sits inside the try
        // because reading the classes tree can throw.
        if (derived) o.dbId = derivedDbId(o);
        Service service(o);
        quvserver::EngineOptions eo;
        eo.address = o.bind;
        eo.port = o.port;
        eo.threads = kThreads;
        eo.maxConnections = o.maxConnections;
        eo.handshakeLimit = kHandshakeLimit;
        eo.maxClassLength = kMaxClassLength;
        eo.closeOnBadMagic = true;
        // Declared after the service and so destroyed before it, which keeps the handler alive for
        // as long as the engine exists.
        quvserver::Engine server(eo, service);

        const std::string host = o.bind == "0.0.0.0" ? "127.0.0.1" : o.bind;
        // The port is asked from the engine because with --port 0 the system picks it.
        say("quv-server listening on " + o.bind + ":" + std::to_string(server.port()));
        say(std::string("Configuration: host id ") + std::to_string(o.hostId) +
            (o.hostBits ? ", host bits " + std::to_string(*o.hostBits) : "") +
            ", skip core classes " + (o.skipCore ? "yes" : "no") + ", capture exceptions " +
            (o.captureExceptions ? "yes" : "no") +
            (o.workingSet ? ", working set \"" + *o.workingSet + "\"" : "") + ", db id \"" +
            *o.dbId + "\"" + (derived ? " (derived)" : ""));
        if (derived) {
            say("Database id " + *o.dbId + ": a digest of the mode, the options and " +
                (o.classesDir.empty() ? std::string("no classes directory")
                                      : "the classes in " + o.classesDir) +
                "; agents' caches are kept apart by it");
        }
        say("Limits: " + std::to_string(o.maxConnections) + " connections, " +
            std::to_string(kHandshakeLimit.count()) + " s for a handshake, " +
            std::to_string(kMaxClassLength >> 20) + " MiB for a class, " +
            std::to_string(kThreads) + " threads");
        say(o.classesDir.empty() ? "Answers: every class unchanged"
                                 : "Answers: " + o.classesDir +
                                       "/<class name>.class where it exists, otherwise "
                                       "unchanged");
        if (!o.recordDir.empty()) say("Recording every class received in " + o.recordDir);
        say("Add to the java command line:");
        say("  -agentpath:" + shellWord(agent) + " -Dcollector-host=" + host +
            " -Dcollector-port=" + std::to_string(server.port()) +
            " -Xbootclasspath/a:" + shellWord(companion));
        say("Stop with Ctrl-C.");

        int signal = 0;
        stopSignals.async_wait([&](const boost::system::error_code&, int n) { signal = n; });
        // Blocks this thread until the signal handler has run; with no other work queued, run then
        // returns. The io_context is used for signals alone.
        signals.run();
        say(std::string("quv-server stopping (") + (signal == SIGINT ? "Interrupt" : "Terminated") +
            ")");
        // The connection count is read after stop, so it is the final figure.
        server.stop();
        const int served = server.accepted();
        say("quv-server stopped after " + std::to_string(served) +
            (served == 1 ? " connection" : " connections"));
    } catch (const std::exception& e) {
        complain(e.what());
        return 1;
    }
    return 0;
}
