#include "java_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#if defined(__has_include)
#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif
#endif

#include "cloexec.h"

extern char** environ;

namespace quvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Done here because execve does no PATH search of its own. The PATH read is this process's, even
// when the command sets another for the child. A name with a slash is taken as it is.
std::string resolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The bound is inclusive so that an empty last element counts: for "/a:" the second turn has
    // start 3, equal to the size, and tries the current directory. After the last element start is
    // size + 1, which ends the loop.
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return program;  // execve reports the failure
}

// Variables set for the child only, from QUV_JVM_<name> of this process:
// a sanitized agent needs its runtime preloaded into the JVM and options of
// its own there, while the test process keeps its environment.
std::vector<std::pair<std::string, std::string>> childOnlyEnvironment() {
    static const char* const kNames[] = {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                         "LSAN_OPTIONS", "TSAN_OPTIONS"};
    std::vector<std::pair<std::string, std::string>> vars;
    // The preload acts as the switch for the whole set: without it, or with an empty one, a
    // QUV_JVM_ASAN_OPTIONS alone has no effect.
    const char* preload = std::getenv("QUV_JVM_LD_PRELOAD");
    if (!preload || !*preload) return vars;
    for (const char* name : kNames) {
        const char* value = std::getenv((std::string("QUV_JVM_") + name).c_str());
        if (value) vars.emplace_back(name, value);
    }
    return vars;
}

// Precedence, highest first: the command's own env, the child-only variables, then what this
// process has. Each name from the first two replaces an inherited entry.
std::vector<std::string> buildEnvironment(const JavaCommand& cmd) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    auto setByCommand = [&cmd](const std::string& name) {
        for (auto& kv : cmd.env) {
            if (kv.first == name) return true;
        }
        return false;
    };
    std::vector<std::pair<std::string, std::string>> set;
    for (auto& kv : childOnlyEnvironment()) {
        if (!setByCommand(kv.first)) set.push_back(kv);  // the command's own value wins
    }
    set.insert(set.end(), cmd.env.begin(), cmd.env.end());
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = nameOf(entry);
        // unsetEnv removes inherited entries only; a name that is also in cmd.env still reaches
        // the child with the value given there.
        bool drop = std::find(cmd.unsetEnv.begin(), cmd.unsetEnv.end(), name) != cmd.unsetEnv.end();
        // Without this drop the child would get two entries of one name, and which of them a
        // lookup finds is not defined.
        for (auto& kv : set) drop = drop || kv.first == name;
        if (!drop) env.push_back(std::move(entry));
    }
    for (auto& kv : set) env.push_back(kv.first + "=" + kv.second);
    return env;
}

// The result points into the strings and ends with the null that execve requires. The vector
// passed in must outlive it and stay unchanged, since a reallocation would leave the pointers
// dangling.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    p.reserve(strings.size() + 1);
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// The -1 doubles as the mark for a finished stream, which the loop in runJava tests, and makes a
// second call harmless.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads what is available; closes the descriptor at end of stream.
void readSome(int& fd, std::string& into) {
    char buf[64 * 1024];
    // The descriptor must be non-blocking: the loop ends only at end of stream or on an error, and
    // an empty pipe is reported as EAGAIN. A blocking one would hang here and keep runJava from
    // seeing its deadline.
    for (;;) {
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k > 0) {
            into.append(buf, static_cast<size_t>(k));
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        closeFd(fd);
        return;
    }
}

// Keeps the end, where a failure usually shows. With 20000 bytes and a max of 16384, the first
// 3616 are replaced by the note, which itself comes on top of max.
std::string tail(const std::string& s, size_t max) {
    if (s.size() <= max) return s;
    return "[... " + std::to_string(s.size() - max) + " bytes cut ...]\n" +
           s.substr(s.size() - max);
}

// With QUV_JVM_REPORT_DIR set, a run whose output holds a sanitizer report
// or a JNI check warning is saved there: a test may expect the program to
// fail, so its status alone would not show the report.
void saveReport(const std::vector<std::string>& argv, const JavaResult& r) {
    const char* dir = std::getenv("QUV_JVM_REPORT_DIR");
    if (!dir || !*dir) return;
    static const char* const kMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                           "WARNING: ThreadSanitizer",
                                           "runtime error:", "WARNING in native method:"};
    bool found = false;
    for (const char* m : kMarkers) {
        found = found || r.out.find(m) != std::string::npos || r.err.find(m) != std::string::npos;
    }
    if (!found) return;
    // Process id and counter together keep names apart between test processes and between threads
    // of one process.
    static std::atomic<int> sequence{0};
    const std::string path =
        std::string(dir) + "/run." + std::to_string(::getpid()) + "." + std::to_string(sequence++);
    std::ofstream file(path);
    for (const auto& a : argv) file << a << ' ';
    file << "\n" << r.describe();
}

}  // namespace

std::string JavaResult::describe() const {
    std::ostringstream os;
    os << "exit status " << exitStatus << " after " << seconds << " s"
       << (timedOut ? " (timed out)" : "") << "\n--- stdout ---\n"
       << tail(out, 16 * 1024) << "\n--- stderr ---\n"
       << tail(err, 16 * 1024) << "\n";
    return os.str();
}

JavaResult runJava(const JavaCommand& cmd) {
    std::vector<std::string> argvStrings;
    argvStrings.push_back(cmd.java);
    argvStrings.insert(argvStrings.end(), cmd.jvmArgs.begin(), cmd.jvmArgs.end());
    if (!cmd.mainClass.empty()) argvStrings.push_back(cmd.mainClass);
    argvStrings.insert(argvStrings.end(), cmd.args.begin(), cmd.args.end());
    std::vector<std::string> envStrings = buildEnvironment(cmd);
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv = pointers(argvStrings);
    std::vector<char*> envp = pointers(envStrings);
    const std::string program = resolveProgram(cmd.java);
    const char* workDir = cmd.workDir.empty() ? nullptr : cmd.workDir.c_str();

    int outPipe[2], errPipe[2], execPipe[2];
    if (quvtest::pipeCloexec(outPipe) != 0) throw std::runtime_error("pipe failed");
    if (quvtest::pipeCloexec(errPipe) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    if (quvtest::pipeCloexec(execPipe) != 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
        throw std::runtime_error("pipe failed");
    }
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], execPipe[0], execPipe[1]})
            ::close(fd);
        if (devNull >= 0) ::close(devNull);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        if (devNull >= 0) ::dup2(devNull, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Descriptors opened elsewhere without close-on-exec must not leak
        // into the child (e.g. a server socket held open by a JVM).
#if defined(CLOSE_RANGE_CLOEXEC) && defined(__GLIBC__)
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#elif defined(CLOSE_RANGE_CLOEXEC) && defined(SYS_close_range)
        ::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);  // musl: no wrapper
#endif
        int e = 0;
        if (workDir && ::chdir(workDir) != 0) {
            e = errno;
        } else {
            ::execve(program.c_str(), argv.data(), envp.data());
            e = errno;
        }
        ssize_t ignored = ::write(execPipe[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also from here, so the group exists before any kill
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(execPipe[1]);
    if (devNull >= 0) ::close(devNull);

    int execErr = 0;
    ssize_t got;
    do {
        got = ::read(execPipe[0], &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (got == static_cast<ssize_t>(sizeof execErr)) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        int st;
        ::waitpid(pid, &st, 0);
        throw std::runtime_error("cannot run " + cmd.java + ": " + std::strerror(execErr));
    }

    int outFd = outPipe[0];
    int errFd = errPipe[0];
    ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(errFd, F_SETFL, ::fcntl(errFd, F_GETFL) | O_NONBLOCK);

    JavaResult result;
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(std::clamp(cmd.timeoutSeconds, 0.0, 1e6)));
    bool reaped = false;
    int status = 0;
    Clock::time_point graceEnd{};
    for (;;) {
        if (!reaped) {
            rusage usage{};
            pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
            if (r == pid) {
                result.cpuSeconds =
                    static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
            }
            if (r == pid || (r < 0 && errno != EINTR)) {
                reaped = true;
                // Output still held open by leftover processes of the group
                // is read for a short while only.
                graceEnd = Clock::now() + std::chrono::seconds(2);
            }
        }
        if (reaped && outFd < 0 && errFd < 0) break;
        auto now = Clock::now();
        if (!reaped && now >= deadline) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
            graceEnd = Clock::now() + std::chrono::seconds(1);
            continue;
        }
        if (reaped && now >= graceEnd) {
            ::kill(-pid, SIGKILL);
            break;
        }
        auto until = reaped ? graceEnd : deadline;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        int wait = static_cast<int>(std::clamp<long long>(left, 1, 50));
        pollfd pfds[2];
        nfds_t n = 0;
        if (outFd >= 0) pfds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) pfds[n++] = {errFd, POLLIN, 0};
        if (n == 0) wait = std::min(wait, 5);  // only the exit is left to see
        int r = ::poll(pfds, n, wait);
        if (r > 0) {
            if (outFd >= 0) readSome(outFd, result.out);
            if (errFd >= 0) readSome(errFd, result.err);
        }
    }
    closeFd(outFd);
    closeFd(errFd);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitStatus = 128 + WTERMSIG(status);
    }
    saveReport(argvStrings, result);
    return result;
}

// Options that are not set add no argument at all. agentOptions counts only together with
// agentPath, and portText, when given, replaces the number, so a malformed port can be passed too.
std::vector<std::string> agentArgs(int port, const AgentOptions& o) {
    std::vector<std::string> a;
    if (o.agentPath) {
        a.push_back("-agentpath:" + *o.agentPath + (o.agentOptions ? "=" + *o.agentOptions : ""));
    }
    if (o.host) a.push_back("-Dcollector-host=" + *o.host);
    if (o.includePort) {
        a.push_back("-Dcollector-port=" + (o.portText ? *o.portText : std::to_string(port)));
    }
    if (o.verbose) a.push_back("-Dagent-verbose=" + *o.verbose);
    if (o.cachePath) a.push_back("-Dagent-cache-path=" + *o.cachePath);
    if (o.clientName) a.push_back("-Dclient-name=" + *o.clientName);
    if (o.bootClassPath) a.push_back("-Xbootclasspath/a:" + *o.bootClassPath);
    a.insert(a.end(), o.extra.begin(), o.extra.end());
    return a;
}

std::string fixtureClassPath(const std::string& set) { return QUV_JAVA_CLASSES "/" + set; }

std::string fixtureClassFile(const std::string& set, const std::string& internalName) {
    return fixtureClassPath(set) + "/" + internalName + ".class";
}

// Adds to jvmArgs, which runJava places before the main class, so it may be called before or after
// mainClass and args are set.
void appendClassPath(JavaCommand& cmd, const std::string& set) {
    cmd.jvmArgs.push_back("-cp");
    cmd.jvmArgs.push_back(fixtureClassPath(set));
}

// The first JDK is listed without a check; the second only if its java launcher is executable on
// this machine.
std::vector<Jdk> availableJdks() {
    std::vector<Jdk> jdks{{"jdk17", QUV_JDK_HOME}};
    if (::access(QUV_EXTRA_JDK_HOME "/bin/java", X_OK) == 0) {
        jdks.push_back({"temurin25", QUV_EXTRA_JDK_HOME});
    }
    return jdks;
}

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable string and holds
    // the real path afterwards.
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed for " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor; the result is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace quvtest
