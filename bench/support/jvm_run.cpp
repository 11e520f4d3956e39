/*
 * Runs a JVM as a child process, collects its output and measures its wall and CPU time. Callers
 * build the command with agentArgs and appendClassPath, then runJava spawns it in its own process
 * group and loops over two jobs, checking for the exit and draining two pipes, until both are done
 * or a time limit passes. The remaining helpers locate classes and JDKs and own temporary
 * directories.
 */
#include "jvm_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// A JVM or its launcher takes extra options from these variables, which would change what is
// measured. The "=" in each prefix makes the whole name match: JAVA_TOOL_OPTIONS=-Xint is dropped,
// JAVA_TOOL_OPTIONS_X=1 stays.
std::vector<std::string> childEnvironment() {
    static const char* const kDropped[] = {
        "JAVA_TOOL_OPTIONS=", "_JAVA_OPTIONS=", "JDK_JAVA_OPTIONS="};
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        bool drop = false;
        for (const char* d : kDropped) drop = drop || std::strncmp(*e, d, std::strlen(d)) == 0;
        if (!drop) env.emplace_back(*e);
    }
    return env;
}

// The pointers lead into the given strings, which must outlive the result and stay unmodified. The
// closing null is the end mark posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// Appends what the descriptor holds now; closes it (-1) at end of stream.
void drain(int& fd, std::string& into) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t k = ::read(fd, buf, sizeof buf);
        if (k > 0) {
            into.append(buf, static_cast<size_t>(k));
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else {
            // An empty pipe whose writer is still open gives EAGAIN and keeps the descriptor for
            // the next poll. This relies on the descriptor being non-blocking; otherwise the loop
            // would hang in read.
            if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(fd);
                fd = -1;
            }
            return;
        }
    }
}

// Keeps the tail: with n = 8192, a string of 10000 bytes becomes the marker and its last 8192
// bytes.
std::string lastBytes(const std::string& s, size_t n) {
    return s.size() <= n ? s : "[...]" + s.substr(s.size() - n);
}

// Descriptors for the child's stdout and stderr: reading ends here, writing
// ends in the child. Both close-on-exec; the child's copies are dup2'd.
struct Pipes {
    // -1 means not open or handed over, so the destructor closes only what is still owned here,
    // also when runJava throws.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    ~Pipes() {
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
};

}  // namespace

std::string JavaResult::describe() const {
    std::ostringstream os;
    os << "exit status " << exitStatus << " after " << seconds << " s"
       << (timedOut ? " (timed out)" : "") << "\n--- stdout ---\n"
       << lastBytes(out, 8192) << "\n--- stderr ---\n"
       << lastBytes(err, 8192) << "\n";
    return os.str();
}

// Throws when the pipes or the process cannot be created; a timeout or a failing exit is reported
// in the result instead.
JavaResult runJava(const JavaCommand& cmd) {
    std::vector<std::string> argvStrings{cmd.java};
    argvStrings.insert(argvStrings.end(), cmd.jvmArgs.begin(), cmd.jvmArgs.end());
    if (!cmd.mainClass.empty()) argvStrings.push_back(cmd.mainClass);
    argvStrings.insert(argvStrings.end(), cmd.args.begin(), cmd.args.end());
    std::vector<std::string> envStrings = childEnvironment();
    // Taken only once argvStrings is complete, since a later push_back could move the strings.
    std::vector<char*> argv = pointers(argvStrings);
    std::vector<char*> envp = pointers(envStrings);

    Pipes p;
    if (::pipe2(p.out, O_CLOEXEC) != 0 || ::pipe2(p.err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they are added, so these copies are made before the
    // descriptors from 3 up are closed.
    posix_spawn_file_actions_adddup2(&actions, p.out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, p.err[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // The servers' sockets are not close-on-exec: keep them out of the JVM.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, sigpipe;
    sigemptyset(&none);
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    // A spawned process inherits blocked and ignored signals; an empty mask and the default
    // SIGPIPE make the child independent of the caller's settings.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &sigpipe);
    // Group 0 makes the child the leader of a new group whose id is its pid, so kill(-pid) also
    // reaches processes it started that stay in the group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Started before the spawn, so the wall time includes creating the process.
    const auto start = Clock::now();
    pid_t pid = -1;
    // posix_spawn returns the error number itself, hence strerror(e) and not errno.
    const int e = ::posix_spawn(&pid, cmd.java.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (e != 0) throw std::runtime_error("cannot run " + cmd.java + ": " + std::strerror(e));
    ::close(p.out[1]);
    ::close(p.err[1]);
    // With the write ends closed here, end of stream arrives once the last process holding a copy
    // is gone.
    p.out[1] = p.err[1] = -1;
    int fds[2] = {p.out[0], p.err[0]};
    // drain and the end of this function close the read ends from now on; -1 keeps the destructor
    // from closing them twice.
    p.out[0] = p.err[0] = -1;
    for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    JavaResult r;
    std::string* into[2] = {&r.out, &r.err};
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(cmd.timeoutSeconds));
    int status = 0;
    bool reaped = false;
    // No limit on reading until the exit has been seen.
    Clock::time_point stopReading = Clock::time_point::max();
    while (!reaped || fds[0] >= 0 || fds[1] >= 0) {
        if (!reaped) {
            rusage usage{};
            // WNOHANG keeps the loop reading while the JVM runs; a JVM blocked on a full pipe
            // would never exit. wait4 also delivers the CPU usage of this child.
            const pid_t w = ::wait4(pid, &status, WNOHANG, &usage);
            if (w == pid) {
                reaped = true;
                r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                r.cpuSeconds =
                    static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
                // Output held open by a leftover process of the group: read briefly.
                stopReading = Clock::now() + std::chrono::seconds(2);
            } else if (Clock::now() >= deadline) {
                r.timedOut = true;
                ::kill(-pid, SIGKILL);
                // Blocks, but only briefly after SIGKILL. cpuSeconds is not set on this path.
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                reaped = true;
                r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                stopReading = Clock::now() + std::chrono::seconds(1);
                // Goes back to the loop to collect output still in the pipes, for one second at
                // most.
                continue;
            }
        } else if (Clock::now() >= stopReading) {
            ::kill(-pid, SIGKILL);
            break;
        }
        pollfd pfds[2];
        nfds_t n = 0;
        for (int fd : fds) {
            if (fd >= 0) pfds[n++] = {fd, POLLIN, 0};
        }
        // Both streams have ended, so there is nothing to poll; the short sleep bounds how late
        // the exit is noticed and keeps the wall time precise.
        if (n == 0) {
            // Only the exit is left to see.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        // The 20 ms limit brings the loop back to the exit and deadline checks even when the JVM
        // prints nothing.
        if (::poll(pfds, n, 20) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i] >= 0) drain(fds[i], *into[i]);
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    if (WIFEXITED(status)) {
        r.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // The shell's convention: a JVM killed by SIGKILL (9) gives 137.
        r.exitStatus = 128 + WTERMSIG(status);
    }
    return r;
}

// Each option that is set becomes one argument: agent path /a.so with options "early" gives
// -agentpath:/a.so=early. The port is ignored when includePort is false.
std::vector<std::string> agentArgs(int port, const AgentOptions& o) {
    std::vector<std::string> a;
    if (o.agentPath) {
        a.push_back("-agentpath:" + *o.agentPath + (o.agentOptions ? "=" + *o.agentOptions : ""));
    }
    if (o.host) a.push_back("-Dcollector-host=" + *o.host);
    if (o.includePort) a.push_back("-Dcollector-port=" + std::to_string(port));
    if (o.verbose) a.push_back("-Dagent-verbose=" + *o.verbose);
    if (o.cachePath) a.push_back("-Dagent-cache-path=" + *o.cachePath);
    if (o.bootClassPath) a.push_back("-Xbootclasspath/a:" + *o.bootClassPath);
    a.insert(a.end(), o.extra.begin(), o.extra.end());
    return a;
}

// Appends to jvmArgs, so call it after assigning them, as an assignment would discard the class
// path.
void appendClassPath(JavaCommand& cmd, const std::string& set) {
    cmd.jvmArgs.push_back("-cp");
    cmd.jvmArgs.push_back(QUV_JAVA_CLASSES "/" + set);
}

// The internal name uses slashes, so bench/Startup leads to bench/Startup.class below the set's
// directory.
std::string classFile(const std::string& set, const std::string& internalName) {
    return QUV_JAVA_CLASSES "/" + set + "/" + internalName + ".class";
}

Bytes loadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first JDK is listed without a check, the second only if its java can be executed.
std::vector<Jdk> availableJdks() {
    std::vector<Jdk> jdks{{"jdk17", QUV_JDK_HOME}};
    if (::access(QUV_EXTRA_JDK_HOME "/bin/java", X_OK) == 0) {
        jdks.push_back({"temurin25", QUV_EXTRA_JDK_HOME});
    }
    return jdks;
}

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (::mkdtemp(&pattern[0]) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports failures here instead of throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace bench
