// Descriptors that child processes do not inherit. Linux creates them so in
// one call; elsewhere (macOS has no pipe2, accept4 or SOCK_CLOEXEC) the flag
// is set right after creation.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quvtest {

inline int setCloexec(int fd) {
    if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// pipe(2) with both ends close-on-exec; 0 or -1 like pipe.
inline int pipeCloexec(int fds[2]) {
#if defined(__linux__)
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    if (setCloexec(fds[0]) < 0) {
        ::close(fds[1]);
        return -1;
    }
    if (setCloexec(fds[1]) < 0) {
        ::close(fds[0]);
        return -1;
    }
    return 0;
#endif
}

inline int socketCloexec(int domain, int type, int protocol) {
#if defined(__linux__)
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
    return setCloexec(::socket(domain, type, protocol));
#endif
}

inline int acceptCloexec(int listenFd) {
#if defined(__linux__)
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
#else
    return setCloexec(::accept(listenFd, nullptr, nullptr));
#endif
}

}  // namespace quvtest
