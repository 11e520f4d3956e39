// quv-server: an instrumentation server to try the agent with. It listens,
// prints the options to add to `java`, and answers every JVM that connects
// (each on its own thread): every class unchanged, or from --classes DIR.
// It is the test server of tests/support run as a program, with the raw
// recording off and finished connections forgotten, so it can run for long.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "class_files.h"
#include "options.h"
#include "test_server.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxClassLength = size_t(64) << 20;  // a longer request is garbage

std::mutex sayMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(sayMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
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
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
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
fs::path firstExisting(std::initializer_list<fs::path> paths) {
    std::error_code ec;
    for (const auto& p : paths)
        if (fs::exists(p, ec)) return p;
    return *paths.begin();
}

fs::path programDir() {
    std::error_code ec;
    fs::path self = fs::canonical("/proc/self/exe", ec);
    return ec ? fs::current_path(ec) : self.parent_path();
}

std::string tagOf(int connection) { return "[conn " + std::to_string(connection) + "]"; }

std::string summary(const quvtest::ConnectionRecord& r) {
    std::string who =
        r.handshakeReceived && !r.parseError ? "\"" + r.clientName + "\"" : "from " + r.peer;
    std::string how = r.parseError       ? "closed, protocol error: " + r.parseErrorText
                      : r.closedByServer ? "closed by the server"
                                         : "finished";
    double seconds = std::chrono::duration<double>(r.endedAt - r.startedAt).count();
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    return tagOf(r.index) + " " + who + " " + how + ": " + std::to_string(r.classesReceived) +
           " classes received, " + std::to_string(r.classesAnswered) + " answered (" +
           std::to_string(r.classesReplaced) + " replaced), " + std::to_string(r.bytesIn) +
           " bytes in, " + std::to_string(r.bytesOut) + " bytes out, " + time;
}

quvtest::Bytes configBlock(const quvserver::Options& o) {
    quvtest::ConfigBlock block;
    if (o.skipCore) block.skipCore(1);
    if (o.captureExceptions) block.captureExceptions(1);
    if (o.hostBits) block.hostBits(static_cast<uint8_t>(*o.hostBits));
    if (o.workingSet) block.workingSet(*o.workingSet);
    if (o.dbId) block.structDbId(*o.dbId);
    return block.end().bytes();
}

// The answer to one class request: recorded first when asked, then looked
// up in the classes directory. Problems with files are logged, never fatal.
std::optional<quvtest::ReplyPolicy> answer(const quvserver::Options& o, int connection,
                                           const quvtest::ClassRequest& req) {
    const std::string tag = tagOf(connection);
    if (!o.recordDir.empty()) {
        try {
            quvserver::recordClass(o.recordDir, req.name, req.classBytes);
        } catch (const std::exception& e) {
            say(tag + " not recorded: " + e.what());
        }
    }
    quvtest::ReplyPolicy reply = quvtest::ReplyPolicy::unchanged();
    std::string outcome = "unchanged";
    if (!o.classesDir.empty()) {
        try {
            if (auto found = quvserver::findClass(o.classesDir, req.name)) {
                outcome = "replaced by " + found->path + " (" +
                          std::to_string(found->classBytes.size()) + " bytes, " +
                          std::to_string(found->ids.size()) + " ids)";
                reply = quvtest::ReplyPolicy::replace(std::move(found->classBytes),
                                                      std::move(found->ids));
            }
        } catch (const std::exception& e) {
            say(tag + " " + req.name + " answered unchanged: " + e.what());
        }
    }
    if (o.verbose) {
        say(tag + " " + req.name + " (" + std::to_string(req.length) + " bytes): " + outcome);
    }
    return reply;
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
    if (!o.classesDir.empty() && !o.recordDir.empty() &&
        fs::equivalent(o.classesDir, o.recordDir, ec)) {
        complain(
            "--classes and --record name the same directory: recording would overwrite "
            "the classes answered with");
        return false;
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
        complain(parsed.error + "\nTry quv-server --help.");
        return 2;
    }
    quvserver::Options o = parsed.options;
    if (o.help) {
        std::fputs(quvserver::usage().c_str(), stdout);
        return 0;
    }
    if (!prepareDirectories(o)) return 2;
    const int hostBits = o.hostBits.value_or(8);
    if (hostBits < 32 && (o.hostId < 0 || (static_cast<int64_t>(o.hostId) >> hostBits) != 0)) {
        complain("warning: host id " + std::to_string(o.hostId) + " does not fit in " +
                 std::to_string(hostBits) +
                 " host bits: agents will stop with \"Host id overflow.\"");
    }
    const fs::path dir = programDir();
    // Beside the program in a build tree; in ../lib in an installed or packaged one.
    const std::string agent = locate(
        "QUV_AGENT_LIB",
        firstExisting({dir / "libquv-agent.so", dir.parent_path() / "lib" / "libquv-agent.so"}),
        "agent library");
    const std::string companion =
        locate("QUV_COMPANION_DIR",
               firstExisting({dir / "java" / "companion",
                              dir.parent_path() / "lib" / "quv-agent-companion.jar"}),
               "companion classes");

    // Signals are taken by sigwait below; every serving thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        quvtest::TestServer server(o.bind, o.port);
        server.setRecordRaw(false);
        server.setKeepRequests(false);
        server.setForgetFinished(true);
        server.setCloseOnBadMagic(true);
        server.setMaxClassLength(kMaxClassLength);
        server.setHostId(o.hostId);
        server.setConfig(configBlock(o));
        quvtest::TestServer::Hooks hooks;
        hooks.handshake = [](const quvtest::ConnectionRecord& r) {
            say(tagOf(r.index) + " \"" + r.clientName + "\" connected from " + r.peer);
        };
        hooks.answer = [&o](int connection, const quvtest::ClassRequest& req) {
            return answer(o, connection, req);
        };
        hooks.finished = [](const quvtest::ConnectionRecord& r) { say(summary(r)); };
        server.setHooks(hooks);

        const std::string host = o.bind == "0.0.0.0" ? "127.0.0.1" : o.bind;
        say("quv-server listening on " + o.bind + ":" + std::to_string(server.port()));
        say(std::string("Configuration: host id ") + std::to_string(o.hostId) +
            (o.hostBits ? ", host bits " + std::to_string(*o.hostBits) : "") +
            ", skip core classes " + (o.skipCore ? "yes" : "no") + ", capture exceptions " +
            (o.captureExceptions ? "yes" : "no") +
            (o.workingSet ? ", working set \"" + *o.workingSet + "\"" : "") +
            (o.dbId ? ", db id \"" + *o.dbId + "\"" : ""));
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
        while (sigwait(&stopSignals, &signal) != 0) {
        }
        say(std::string("quv-server stopping (") + strsignal(signal) + ")");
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
