// quv-server against a blocking C server that shares no code with it: a
// thread per connection, plain read and write calls (bench/floor.h's), the
// same bytes. Both
// answer every class unchanged and send the same configuration block, so
// that only the serving differs. Each runs in a process of its own. Three
// rows, each as paired runs (quv-server as A, the C server as B):
//   - a replay of the classes of a real start (bench.Startup, every class
//     sent) by a blocking client: microseconds per exchange, and the
//     server's CPU time per exchange (every thread of its process);
//   - one JVM, every class sent, no cache: wall time;
//   - 20 JVMs at once, each with a cold cache of its own: wall time until
//     the last ends.
//
//   bench_server_bench [pairs] (default 5)
//       QUV_BENCH_JDK=<name>: the JDK to run (default jdk17)
//       QUV_SERVER_PROGRAM=<path>: another quv-server (default: the one beside this program)
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "floor.h"

namespace {

// The configuration both servers send after the host id 1: working set
// "bench", database id "bench", end.
const unsigned char kAnswer[] = {0,   0,  0, 1, 85,  0,   5,   'b', 'e', 'n', 'c',
                                 'h', 86, 0, 5, 'b', 'e', 'n', 'c', 'h', 90};

// Reads and drops n bytes.
bool skip(byhand::Reader& in, size_t n) {
    unsigned char scratch[65536];
    for (size_t k; n > 0; n -= k) {
        k = std::min(n, sizeof scratch);
        if (!in.read(scratch, k)) return false;
    }
    return true;
}

// Nanoseconds on a CPU so far of each thread of the process, by thread id.
std::map<std::string, double> threadNanos(pid_t pid) {
    std::map<std::string, double> all;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return all;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r");
        double ns = 0;
        if (f && std::fscanf(f, "%lf", &ns) == 1) all[e->d_name] = ns;
        if (f) std::fclose(f);
    }
    ::closedir(dir);
    return all;
}

// The CPU time the process's threads took since `before`; a thread that
// ended meanwhile (a connection before) is left out.
double nanosSince(pid_t pid, const std::map<std::string, double>& before) {
    double sum = 0;
    for (const auto& [tid, ns] : threadNanos(pid)) {
        auto it = before.find(tid);
        sum += ns - (it == before.end() ? 0 : it->second);
    }
    return sum;
}

// The floor: accepts on 127.0.0.1 and serves each connection on a thread of
// its own with blocking calls, in a child process (whose CPU time is then
// its own, as quv-server's is).
class BlockingServer {
  public:
    BlockingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 128) != 0)
            throw std::runtime_error("the C server cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("the C server cannot start");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            acceptLoop();
            ::_exit(0);
        }
        ::close(listener_);
    }
    ~BlockingServer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::thread([fd] { serve(fd); }).detach();
        }
    }

    static void serve(int fd) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto in = std::make_unique<byhand::Reader>(fd);
        unsigned char head[6];
        if (in->read(head, 6) && skip(*in, size_t(head[4]) << 8 | head[5]) &&
            byhand::sendAll(fd, kAnswer, sizeof kAnswer)) {
            const unsigned char unchanged[4] = {0, 0, 0, 0};
            for (unsigned char code; in->read(&code, 1);) {
                if (code == 99) continue;
                unsigned char n[2], length[4];
                if (code != 50 || !in->read(n, 2) || !skip(*in, size_t(n[0]) << 8 | n[1]) ||
                    !in->read(length, 4))
                    break;
                if (!skip(*in, static_cast<size_t>(byhand::int32At(length))) ||
                    !byhand::sendAll(fd, unchanged, 4))
                    break;
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    pid_t pid_ = -1;
};

// quv-server as the program runs, its output drained.
class QuvServer {
  public:
    QuvServer() {
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) throw std::runtime_error("cannot find this program");
        std::string dir(self, static_cast<size_t>(n));
        dir.resize(dir.rfind('/'));
        const char* given = std::getenv("QUV_SERVER_PROGRAM");
        const std::string program = given && *given ? given : dir + "/quv-server";
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(p[1], 1);
            ::execl(program.c_str(), "quv-server", "--port", "0", "--working-set", "bench",
                    "--db-id", "bench", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(p[1]);
        out_ = ::fdopen(p[0], "r");
        char line[4096];
        while (port_ == 0 && std::fgets(line, sizeof line, out_)) {
            unsigned a, b, c, d;
            int port;
            if (std::sscanf(line, "quv-server listening on %u.%u.%u.%u:%d", &a, &b, &c, &d,
                            &port) == 5)
                port_ = port;
        }
        if (port_ == 0) throw std::runtime_error(program + " did not start");
        drain_ = std::thread([this] {
            char buf[4096];
            while (std::fgets(buf, sizeof buf, out_)) {
            }
        });
    }
    ~QuvServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        drain_.join();
        std::fclose(out_);
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
    int port_ = 0;
    std::thread drain_;
};

// Microseconds per exchange: every class of the list sent `passes` times on
// one connection by the benchmarks' by-hand client. With cpu, the server's
// (process `server`) CPU microseconds per exchange are appended to it.
double replay(int port, const std::vector<bench::ClassFile>& classes, int passes, pid_t server = 0,
              std::vector<double>* cpu = nullptr) {
    const int fd = byhand::connectServer(port, "bench");
    if (fd < 0) return -1;
    const std::map<std::string, double> cpuBefore =
        cpu ? threadNanos(server) : std::map<std::string, double>{};
    bool ok = true;
    const double micros = bench::microsPer(classes.size() * static_cast<size_t>(passes), [&] {
        byhand::Reply reply;
        for (int p = 0; p < passes && ok; ++p) {
            for (size_t i = 0; i < classes.size() && ok; ++i) {
                ok = byhand::exchange(fd, classes[i].name.c_str(), classes[i].bytes.data(),
                                      static_cast<int32_t>(classes[i].bytes.size()), &reply);
            }
        }
    });
    if (cpu && ok) {
        cpu->push_back(nanosSince(server, cpuBefore) / 1000 /
                       static_cast<double>(classes.size() * static_cast<size_t>(passes)));
    }
    ::close(fd);
    return ok ? micros : -1;
}

bench::JavaCommand startup(const bench::Jdk& jdk, int port, const std::string& cache) {
    bench::AgentOptions options;
    if (!cache.empty()) options.cachePath = cache;
    bench::JavaCommand cmd;
    cmd.java = jdk.java();
    cmd.jvmArgs = bench::agentArgs(port, options);
    bench::appendClassPath(cmd, "hook-bench");
    cmd.mainClass = "bench.Startup";
    return cmd;
}

// Seconds of `jvms` JVMs started at once, each with a cache of its own
// (none with one JVM), until the last ends; negative when one failed.
double jvmsAtOnce(const bench::Jdk& jdk, int port, int jvms) {
    std::vector<std::unique_ptr<bench::TempDir>> caches;
    for (int i = 0; i < jvms && jvms > 1; ++i)
        caches.push_back(std::make_unique<bench::TempDir>("quv-server-bench"));
    std::atomic<bool> failed{false};
    std::vector<std::thread> runs;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < jvms; ++i) {
        runs.emplace_back([&, i] {
            bench::JavaResult r =
                bench::runJava(startup(jdk, port, caches.empty() ? "" : caches[i]->path()));
            if (r.exitStatus != 0) {
                if (!failed.exchange(true)) fprintf(stderr, "%s\n", r.describe().c_str());
            }
        });
    }
    for (auto& t : runs) t.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return failed ? -1 : elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = bench::intArg(argc, argv, 1, 5);
    const bench::Jdk jdk = bench::benchJdk();
    const std::vector<bench::ClassFile> classes = bench::recordStartClasses(jdk.java());
    if (classes.empty()) return 1;
    try {
        BlockingServer floor;
        QuvServer quv;
        printf(
            "%s: quv-server (A) against a blocking C server (B), every class answered "
            "unchanged; %zu classes of a real start (median %zu bytes)\n",
            jdk.name.c_str(), classes.size(), bench::medianSize(classes));
        bench::printHeader("quv-server", "C server", "  ");
        replay(quv.port(), classes, 2);  // warm-up
        replay(floor.port(), classes, 2);
        bench::Paired cpu;
        const bench::Paired perClass = bench::runPaired(
            pairs * 3, [&] { return replay(quv.port(), classes, 10, quv.pid(), &cpu.a); },
            [&] { return replay(floor.port(), classes, 10, floor.pid(), &cpu.b); });
        bench::printPaired("replayed classes, one connection (us per class)", perClass, "us");
        if (cpu.a.size() == cpu.b.size()) {
            for (size_t i = 0; i < cpu.a.size(); ++i) cpu.ratio.push_back(cpu.a[i] / cpu.b[i]);
            bench::printPaired("  the server's CPU time (us per class)", cpu, "us");
        }
        const bench::Paired one = bench::runPaired(
            pairs, [&] { return jvmsAtOnce(jdk, quv.port(), 1); },
            [&] { return jvmsAtOnce(jdk, floor.port(), 1); });
        bench::printPaired("one JVM, every class sent, no cache (s)", one, " s");
        const bench::Paired twenty = bench::runPaired(
            pairs, [&] { return jvmsAtOnce(jdk, quv.port(), 20); },
            [&] { return jvmsAtOnce(jdk, floor.port(), 20); });
        bench::printPaired("20 JVMs at once, cold caches (s)", twenty, " s");
        bench::printGoal("quv-server per class, every class sent (replay)", perClass, 1.02);
        bench::printGoal("quv-server with one JVM, every class sent", one, 1.02);
        bench::printGoal("quv-server with 20 JVMs at once, cold cache", twenty, 1.05);
    } catch (const std::exception& e) {
        fprintf(stderr, "server_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
