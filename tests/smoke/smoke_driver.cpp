// Drives the Windows smoke program (smoke_main.cpp) under wine against the
// test server on loopback, and checks both sides:
//
//   quv-smoke-driver <runner> <quv-smoke.exe> <quv-agent.dll> <work-dir> [<quv-cache.exe>]
//
// <runner> runs a Windows program from the current directory (run-wine.sh of
// a cross build); <work-dir> must be visible to it at the same path (it holds
// the class cache of the rounds). Round 1 asks the server for the classes and
// fills the cache, and drives the JNI half; round 2 is answered by the cache
// alone; rounds 3 and 4 fill and read back a root with a non-ASCII letter and
// a deep relative root; round 5 meets a server that never answers a class and
// gives up after its time-out; round 6 finds no server, on a port held
// bound but not listening. quv-cache.exe, when given, lists and verifies the
// caches of rounds 1 to 4 (a non-ASCII root, entry paths past MAX_PATH).
// Nothing the driver has open reaches the programs it starts: wine keeps
// its own server running after them, and an inherited listening socket
// would stay open there. Prints one line per check and "N passed, N failed".
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_server.h"

namespace fs = std::filesystem;
using quvtest::Bytes;

namespace {

int passed = 0, failed = 0;

void check(bool ok, const std::string& what, const std::string& detail = "") {
    (ok ? passed : failed)++;
    std::printf("%s - %s\n", ok ? "ok" : "FAIL", what.c_str());
    if (!ok && !detail.empty()) std::printf("%s\n", detail.c_str());
    std::fflush(stdout);
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The C runtime writes text streams with CRLF line ends on Windows.
std::string textOf(const std::string& raw) {
    std::string s;
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) s += raw[i];
    return s;
}

// The Windows form of an absolute path: wine shows the Unix root as Z:. With
// QUV_SMOKE_POSIX_PATHS set (a POSIX smoke program), the path as it is.
std::string windowsPath(const fs::path& p) {
    if (std::getenv("QUV_SMOKE_POSIX_PATHS") != nullptr) return p.string();
    std::string s = "Z:" + p.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Marks every descriptor above standard error close-on-exec, the test
// server's listening socket among them, before a program is started.
void closeOnExec() {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return;
    const int own = dirfd(fds);
    while (const dirent* e = readdir(fds)) {
        const int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != own) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    closedir(fds);
}

// A loopback port bound but not listening: a connection there is refused at
// once, and no other program can take the port while it is held.
struct RefusingPort {
    int fd = -1;
    int port = 0;
    RefusingPort() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
            port = ntohs(at.sin_port);
        }
    }
    ~RefusingPort() {
        if (fd >= 0) close(fd);
    }
};

struct Run {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out, err;
    std::string describe() const {
        return "exit status " + std::to_string(status) + "\n--- stdout\n" + out + "--- stderr\n" +
               err + "---";
    }
};

// Runs a Windows program through the runner from dir with its arguments,
// its output caught in work; bounded: a program that hangs is ended after
// two minutes.
Run runWindows(const std::string& runner, const fs::path& dir, const std::string& program,
               const std::vector<std::string>& args, const fs::path& work) {
    const fs::path out = work / "stdout.txt", err = work / "stderr.txt";
    std::string cmd = "cd " + quote(dir.string()) + " && timeout -k 5 120 " + quote(runner) + " " +
                      quote(program);
    for (const std::string& a : args) cmd += " " + quote(a);
    cmd += " >" + quote(out.string()) + " 2>" + quote(err.string()) + " </dev/null";
    closeOnExec();
    int rc = std::system(cmd.c_str());
    Run r;
    if (rc != -1 && WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
    r.out = textOf(slurp(out));
    r.err = textOf(slurp(err));
    return r;
}

Run runSmoke(const std::string& runner, const fs::path& exe, const fs::path& dll, int port,
             const fs::path& work, const std::string& cache,
             const std::vector<std::string>& properties = {}) {
    std::vector<std::string> args = {windowsPath(dll), std::to_string(port), cache};
    args.insert(args.end(), properties.begin(), properties.end());
    return runWindows(runner, exe.parent_path(), exe.filename().string(), args, work);
}

// quv-cache.exe with its arguments, from dir (relative roots are taken from there).
Run runTool(const std::string& runner, const fs::path& tool, const fs::path& dir,
            const fs::path& work, const std::vector<std::string>& args) {
    return runWindows(runner, dir, windowsPath(tool), args, work);
}

bool has(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

bool before(const std::string& text, const std::string& a, const std::string& b) {
    size_t i = text.find(a), j = text.find(b);
    return i != std::string::npos && j != std::string::npos && i < j;
}

// Each piece found after the one before it.
bool inOrder(const std::string& text, const std::vector<std::string>& pieces) {
    size_t at = 0;
    for (const std::string& piece : pieces) {
        at = text.find(piece, at);
        if (at == std::string::npos) return false;
        at += piece.size();
    }
    return true;
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The JNI half, in the order a VM drives it: ids buffered before VM start and
// delivered in order after nativeAgentLoaded, one delivered directly after it,
// the natives, and one exception reported of the two raised.
void checkJniHalf(const std::string& round, const std::string& out) {
    const std::string call = "smoke: call ";
    check(
        inOrder(out, {"smoke: class smoke/Replaced replaced",
                      call + "quv/agent/AgentReady.nativeAgentLoaded()\n",
                      call + "quv/agent/TracedMethods.setTraced(11)\n",
                      call + "quv/agent/TracedMethods.setTraced(12)\n", "smoke: VMStart returned\n",
                      call + "quv/agent/TracedMethods.setTraced(13)\n",
                      "smoke: class smoke/After replaced by 24 bytes: instrumented smoke/After\n"}),
        round +
            ": VM start binds the receivers, delivers the buffered ids in order, then the "
            "next directly",
        out);
    check(occurrences(out, "setTraced(") == 3 && occurrences(out, "nativeAgentLoaded(") == 1,
          round + ": each id delivered once", out);
    check(has(out, "smoke: getHostId returned 3\n"), round + ": getHostId gives the host id", out);
    check(has(out, "smoke: ObjectIdentity.get returned -259, then 259\n"),
          round + ": an identity asked twice: the negated first answer, then the same value", out);
    check(inOrder(out,
                  {call + "quv/agent/ExceptionGeneratedReceiver.exceptionGenerated(\"run\", "
                          "\"()V\", \"Lsmoke/Thrower;\", 17, <java/lang/IllegalStateException>)\n",
                   "smoke: exception in smoke/Thrower.run delivered\n",
                   "smoke: exception in java/lang/ClassLoader.findClass delivered\n"}) &&
              occurrences(out, "exceptionGenerated(") == 1,
          round +
              ": an exception reported with method, signature, class and location; one in "
              "an ignored method not",
          out);
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// quv-cache.exe on a root the agent filled: the configuration with its
// three entries and its description, and nothing wrong with them.
void checkTool(const std::string& runner, const fs::path& tool, const fs::path& dir,
               const fs::path& work, const std::string& what, const std::string& root) {
    Run list = runTool(runner, tool, dir, work, {root, "list"});
    check(list.status == 0 && has(list.out, "  3 entries (2 instrumented), ") &&
              has(list.out, "    server setup ws (database id \"db\")\n"),
          what + ": quv-cache.exe lists the three entries and the description", list.describe());
    // The test server's instrumented bytes are no class files: verify reads
    // both (and finds their .tm files whole), and leaves what is fresh.
    Run verify = runTool(runner, tool, dir, work, {root, "verify", "--fix"});
    check(verify.status == 1 && has(verify.out, "3 entries checked, 2 problems, 0 fixed\n") &&
              occurrences(verify.out,
                          ".class: a .class file that is not a class file (written less than 5 "
                          "minutes ago: left)\n") == 2,
          what + ": quv-cache.exe verifies them", verify.describe());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr,
                     "usage: %s <runner> <quv-smoke.exe> <quv-agent.dll> <work-dir> "
                     "[<quv-cache.exe>]\n",
                     argv[0]);
        return 2;
    }
    const fs::path tool = argc == 6 ? fs::absolute(argv[5]) : fs::path();
    const std::string runner = fs::absolute(argv[1]).string();
    const fs::path exe = fs::absolute(argv[2]), dll = fs::absolute(argv[3]);
    const fs::path work = fs::absolute(argv[4]);
    const fs::path cache = work / "cache";
    fs::remove_all(work);
    fs::create_directories(work);
    const bool is32 = has(slurp(dll).substr(0, 4096), std::string("PE\0\0\x4c\x01", 6));
    const std::string version = "0x30010166";  // JVMTI 1.1.102, the Windows build's
    const std::string replaced =
        "class smoke/Replaced replaced by 30 bytes: "
        "instrumented smoke/Replaced v2";

    quvtest::TestServer server;
    server.setHostId(3);
    server.setConfig(quvtest::ConfigBlock()
                         .hostBits(8)
                         .captureExceptions(1)
                         .workingSet("ws")
                         .structDbId("db")
                         .end()
                         .bytes());
    server.setPolicy("smoke/Replaced", quvtest::ReplyPolicy::replace(
                                           bytesOf("instrumented smoke/Replaced v2"), {11, 12}));
    server.setPolicy("smoke/Unchanged", quvtest::ReplyPolicy::unchanged());
    server.setPolicy("smoke/After",
                     quvtest::ReplyPolicy::replace(bytesOf("instrumented smoke/After"), {13}));

    // Round 1: the handshake, a replaced class, an unchanged class, the flush.
    Run r = runSmoke(runner, exe, dll, server.port(), work, windowsPath(cache));
    check(r.status == 0, "round 1 exits with status 0", r.describe());
    for (const char* name :
         {"Agent_OnLoad@12", "Agent_OnUnload@4", "Java_quv_agent_EventCollector_getHostId@8",
          "Java_quv_agent_ObjectIdentity_get@12"}) {
        const std::string plain(name, std::strchr(name, '@'));
        check(has(r.out, is32 ? "smoke: resolved " + plain + ", " + name + " and _" + name +
                                    " at one address\n"
                              : "smoke: resolved " + plain + "\n"),
              plain + " resolved by its names", r.out);
    }
    check(before(r.out, "Loading BCI agent - v2.3\n",
                 "smoke: Agent_OnLoad returned 0, JVMTI version " + version + "\n"),
          "Agent_OnLoad prints the banner and returns 0 after asking for JVMTI " + version, r.out);
    check(has(r.out, "smoke: " + replaced + "\n"), "the server's bytes replace a class", r.out);
    check(has(r.out, "smoke: class smoke/Unchanged unchanged\n"), "an unchanged class stays",
          r.out);
    checkJniHalf("round 1", r.out);
    check(before(r.out, "Sent flush\n", "smoke: Agent_OnUnload returned\n"),
          "Agent_OnUnload sends the flush", r.out);
    check(server.waitForFinished(1, std::chrono::seconds(10)), "the connection ends");
    auto conns = server.connections();
    bool one = conns.size() == 1;
    check(one && conns[0].handshakeReceived && conns[0].magic == quvproto::kMagic &&
              conns[0].clientName == "smoke",
          "the server receives the handshake");
    check(one && conns[0].requests.size() == 3 && conns[0].requests[0].name == "smoke/Replaced" &&
              conns[0].requests[0].classBytes == bytesOf("original bytes of smoke/Replaced") &&
              conns[0].requests[1].name == "smoke/Unchanged" &&
              conns[0].requests[1].classBytes == bytesOf("original bytes of smoke/Unchanged") &&
              conns[0].requests[2].name == "smoke/After",
          "the server receives the three classes with their bytes");
    check(one && conns[0].flushCount == 1 && !conns[0].parseError,
          "the server receives one flush and nothing it cannot parse");

    // Round 2: both answers come from the cache.
    r = runSmoke(runner, exe, dll, server.port(), work, windowsPath(cache));
    check(r.status == 0, "round 2 exits with status 0", r.describe());
    check(has(r.out, "smoke: " + replaced + "\n") &&
              has(r.out, "smoke: class smoke/Unchanged unchanged\n"),
          "round 2 gives the same answers", r.out);
    checkJniHalf("round 2", r.out);
    check(server.waitForFinished(2, std::chrono::seconds(10)), "the second connection ends");
    conns = server.connections();
    check(conns.size() == 2 && conns[1].handshakeReceived && conns[1].requests.empty() &&
              conns[1].flushCount == 1,
          "round 2 sends no class request: the cache answers");

    // Rounds 3 and 4: the cache root as users give it. A root with a letter
    // outside ASCII reaches the program, as it reaches java.exe, in the ANSI
    // code page; a relative root whose full path is past MAX_PATH. Each is
    // filled, then answers alone.
    struct RootCase {
        std::string what;
        std::string given;  // as passed on the command line
        fs::path onDisk;
    };
    std::string deep = fs::relative(work, exe.parent_path()).generic_string() + "/deep";
    for (int i = 0; i < 5; ++i) deep += "/" + std::string(60, static_cast<char>('a' + i));
    const fs::path deepOnDisk = exe.parent_path() / deep;
    const RootCase roots[] = {
        {"a root with a non-ASCII letter", windowsPath(work / "J\xC3\xB6rg cache"),
         work / "J\xC3\xB6rg cache"},
        {"a deep relative root", deep, deepOnDisk},
    };
    for (const RootCase& root : roots) {
        const size_t before = server.connections().size();
        for (int pass = 0; pass < 2; ++pass) {
            r = runSmoke(runner, exe, dll, server.port(), work, root.given);
            check(r.status == 0 && has(r.out, "smoke: " + replaced + "\n"),
                  root.what + (pass == 0 ? ": filled" : ": read back"), r.describe());
            check(server.waitForFinished(static_cast<int>(before) + pass + 1,
                                         std::chrono::seconds(10)),
                  root.what + ": the connection ends");
        }
        conns = server.connections();
        size_t entries = 0;
        if (fs::exists(root.onDisk)) {
            for (auto& e : fs::recursive_directory_iterator(root.onDisk))
                entries += e.path().extension() == ".class" ? 1 : 0;
        }
        check(conns.size() == before + 2 && conns[before].requests.size() == 3 &&
                  conns[before + 1].requests.empty() && entries == 3,
              root.what + ": three entries stored under it, the second run asks nothing",
              "entries " + std::to_string(entries));
        if (!tool.empty()) checkTool(runner, tool, exe.parent_path(), work, root.what, root.given);
    }

    // Round 5: a server that stalls on a class ends the program after the
    // one-second time-out, through the socket layer's bounded waits.
    server.setPolicy("smoke/Replaced", quvtest::ReplyPolicy::stall());
    // Silent: the one line on stdout is printed before the events are
    // enabled and flushed only at the end of Agent_OnLoad, so it comes first
    // only when the agent's stdout passes each line on as it is printed.
    r = runSmoke(runner, exe, dll, server.port(), work, windowsPath(work / "cache-3"),
                 {"agent-timeout=1", "agent-verbose"});
    check(before(r.out, "agent-verbose property not specified, going silent.\n",
                 "smoke: event 54 enabled\n"),
          "the agent's lines reach the handle when printed, in order with the program's", r.out);
    check(r.status == 255, "stalled server: exit status -1 (255)", r.describe());
    check(has(r.err,
              "FATAL ERROR, ABORTING: Timed out after 1 s waiting for the instrumentation server "
              "while reading the length of a class reply.\n"),
          "stalled server: the time-out line on standard error", r.describe());

    // Round 6: nobody listens.
    server.stop();
    const RefusingPort refusing;
    const int closedPort = refusing.port;
    check(closedPort != 0, "a port held bound and not listening");
    r = runSmoke(runner, exe, dll, closedPort, work, windowsPath(work / "cache-4"));
    check(r.status == 255, "no server: exit status -1 (255)", r.describe());
    const std::string refused =
        "FATAL ERROR, ABORTING: Could not connect. (127.0.0.1:" + std::to_string(closedPort) + ": ";
    const size_t at = r.err.find(refused);
    const size_t end = r.err.find(")\n", at);
    check(at != std::string::npos && end != std::string::npos && end > at + refused.size() &&
              r.err.find('\n', at) == end + 1 && r.err.find("\n\n") == end + 1,
          "no server: \"Could not connect.\" with the address and the reason on one line, then "
          "the empty line of a message ending in a line end, on standard error",
          r.describe());

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
