#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process_mark.h"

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
