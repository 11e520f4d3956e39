#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os.h"

// Standard output on POSIX systems: the agent shares the VM's C library and
// its buffered stdout, flushed where the agent's phases end.
void consoleLinePrinted() {}

uint64_t currentThreadNumber() {
    // pthread_t is an integer on Linux and a pointer on macOS.
    const pthread_t self = pthread_self();
    uint64_t number = 0;
    memcpy(&number, &self, sizeof self < sizeof number ? sizeof self : sizeof number);
    return number;
}

void waitForTheEnd() {
    for (;;) pause();
}

std::string agentLibraryPath() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&agentLibraryPath), &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

std::string homeDirectory() {
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != '\0') return home;
    struct passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

bool pathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

char pathListSeparator() { return ':'; }

long currentProcessId() { return static_cast<long>(getpid()); }

bool markProcessForTheAgent() {
    const std::string self = std::to_string(currentProcessId());
    const char* mark = getenv(AGENT_PROCESS_MARK);
    if (mark != nullptr && self == mark) return true;
    setenv(AGENT_PROCESS_MARK, self.c_str(), 1);
    return false;
}

FILE* openOutputFile(const char* path, std::string* reason, bool* endsMidLine) {
    *endsMidLine = false;
    // Non-blocking: opening a FIFO for writing otherwise waits for a reader.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *reason = errno == ENXIO ? "no process reads that FIFO" : strerror(errno);
        return nullptr;
    }
    // Writes wait again once it is open.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // A regular file: reading it never waits. (Read-write would have
        // opened a FIFO without a reader.)
        const int reader = open(path, O_RDONLY | O_CLOEXEC);
        char last = '\n';
        if (reader >= 0 && pread(reader, &last, 1, st.st_size - 1) == 1)
            *endsMidLine = last != '\n';
        if (reader >= 0) close(reader);
    }
    FILE* file = fdopen(fd, "ab");
    if (file == nullptr) {
        *reason = strerror(errno);
        close(fd);
    }
    return file;
}
