// Drives the Windows smoke program (smoke_main.cpp) under wine against the
// test server on loopback, and checks both sides:
//
//   quv-smoke-driver <runner> <quv-smoke.exe> <quv-agent.dll> <work-dir>
//
// <runner> runs a Windows program from the current directory (run-wine.sh of
// a cross build); <work-dir> must be visible to it at the same path (it holds
// the class cache of the rounds). Round 1 asks the server for both classes
// and fills the cache, round 2 is answered by the cache alone, round 3 meets
// a server that never answers a class and gives up after its time-out, round 4
// finds no server. Prints one line per check and "N passed, N failed".
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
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

// The Windows form of an absolute path: wine shows the Unix root as Z:.
std::string windowsPath(const fs::path& p) {
    std::string s = "Z:" + p.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

struct Run {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out, err;
    std::string describe() const {
        return "exit status " + std::to_string(status) + "\n--- stdout\n" + out + "--- stderr\n" +
               err + "---";
    }
};

Run runSmoke(const std::string& runner, const fs::path& exe, const fs::path& dll, int port,
             const fs::path& work, const fs::path& cache,
             const std::vector<std::string>& properties = {}) {
    const fs::path out = work / "stdout.txt", err = work / "stderr.txt";
    // Bounded: a program that hangs is ended after two minutes.
    std::string cmd = "cd " + quote(exe.parent_path().string()) + " && timeout -k 5 120 " +
                      quote(runner) + " " + quote(exe.filename().string()) + " " +
                      quote(windowsPath(dll)) + " " + std::to_string(port) + " " +
                      quote(windowsPath(cache));
    for (const std::string& p : properties) cmd += " " + quote(p);
    cmd += " >" + quote(out.string()) + " 2>" + quote(err.string()) + " </dev/null";
    int rc = std::system(cmd.c_str());
    Run r;
    if (rc != -1 && WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
    r.out = textOf(slurp(out));
    r.err = textOf(slurp(err));
    return r;
}

bool has(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

bool before(const std::string& text, const std::string& a, const std::string& b) {
    size_t i = text.find(a), j = text.find(b);
    return i != std::string::npos && j != std::string::npos && i < j;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <runner> <quv-smoke.exe> <quv-agent.dll> <work-dir>\n",
                     argv[0]);
        return 2;
    }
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
    server.setConfig(
        quvtest::ConfigBlock().hostBits(8).workingSet("ws").structDbId("db").end().bytes());
    server.setPolicy("smoke/Replaced", quvtest::ReplyPolicy::replace(
                                           bytesOf("instrumented smoke/Replaced v2"), {11, 12}));
    server.setPolicy("smoke/Unchanged", quvtest::ReplyPolicy::unchanged());

    // Round 1: the handshake, a replaced class, an unchanged class, the flush.
    Run r = runSmoke(runner, exe, dll, server.port(), work, cache);
    check(r.status == 0, "round 1 exits with status 0", r.describe());
    check(has(r.out, is32 ? "smoke: resolved Agent_OnLoad and Agent_OnLoad@12 at one address\n"
                          : "smoke: resolved Agent_OnLoad\n"),
          "Agent_OnLoad resolved by its names", r.out);
    check(has(r.out, is32 ? "smoke: resolved Agent_OnUnload and Agent_OnUnload@4 at one address\n"
                          : "smoke: resolved Agent_OnUnload\n"),
          "Agent_OnUnload resolved by its names", r.out);
    check(before(r.out, "Loading BCI agent - v2.3\n",
                 "smoke: Agent_OnLoad returned 0, JVMTI version " + version + "\n"),
          "Agent_OnLoad prints the banner and returns 0 after asking for JVMTI " + version, r.out);
    check(has(r.out, "smoke: " + replaced + "\n"), "the server's bytes replace a class", r.out);
    check(has(r.out, "smoke: class smoke/Unchanged unchanged\n"), "an unchanged class stays",
          r.out);
    check(before(r.out, "Sent flush\n", "smoke: Agent_OnUnload returned\n"),
          "Agent_OnUnload sends the flush", r.out);
    check(server.waitForFinished(1, std::chrono::seconds(10)), "the connection ends");
    auto conns = server.connections();
    bool one = conns.size() == 1;
    check(one && conns[0].handshakeReceived && conns[0].magic == quvproto::kMagic &&
              conns[0].clientName == "smoke",
          "the server receives the handshake");
    check(one && conns[0].requests.size() == 2 && conns[0].requests[0].name == "smoke/Replaced" &&
              conns[0].requests[0].classBytes == bytesOf("original bytes of smoke/Replaced") &&
              conns[0].requests[1].name == "smoke/Unchanged" &&
              conns[0].requests[1].classBytes == bytesOf("original bytes of smoke/Unchanged"),
          "the server receives both classes with their bytes");
    check(one && conns[0].flushCount == 1 && !conns[0].parseError,
          "the server receives one flush and nothing it cannot parse");

    // Round 2: both answers come from the cache.
    r = runSmoke(runner, exe, dll, server.port(), work, cache);
    check(r.status == 0, "round 2 exits with status 0", r.describe());
    check(has(r.out, "smoke: " + replaced + "\n") &&
              has(r.out, "smoke: class smoke/Unchanged unchanged\n"),
          "round 2 gives the same answers", r.out);
    check(server.waitForFinished(2, std::chrono::seconds(10)), "the second connection ends");
    conns = server.connections();
    check(conns.size() == 2 && conns[1].handshakeReceived && conns[1].requests.empty() &&
              conns[1].flushCount == 1,
          "round 2 sends no class request: the cache answers");

    // Round 3: a server that stalls on a class ends the program after the
    // one-second time-out, through the socket layer's bounded waits.
    server.setPolicy("smoke/Replaced", quvtest::ReplyPolicy::stall());
    // Silent: the one line on stdout is printed before the events are
    // enabled and flushed only at the end of Agent_OnLoad, so it comes first
    // only when the agent's stdout passes each line on as it is printed.
    r = runSmoke(runner, exe, dll, server.port(), work, work / "cache-3",
                 {"agent-timeout=1", "agent-verbose"});
    check(before(r.out, "agent-verbose property not specified, going silent.\n",
                 "smoke: event 54 enabled\n"),
          "the agent's lines reach the handle when printed, in order with the program's", r.out);
    check(r.status == 255, "stalled server: exit status -1 (255)", r.describe());
    check(has(r.err,
              "FATAL ERROR, ABORTING: Timed out after 1 s waiting for the instrumentation server "
              "while reading the length of a class reply.\n"),
          "stalled server: the time-out line on standard error", r.describe());

    // Round 4: nobody listens.
    int closedPort = server.port();
    server.stop();
    r = runSmoke(runner, exe, dll, closedPort, work, work / "cache-4");
    check(r.status == 255, "no server: exit status -1 (255)", r.describe());
    check(has(r.err, "FATAL ERROR, ABORTING: Could not connect.\n"),
          "no server: \"Could not connect.\" on standard error", r.describe());

    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
