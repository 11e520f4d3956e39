// TCP sockets on POSIX systems (Linux, macOS): poll() bounds every wait.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/connect_race.h"
#include "platform/deadline.h"
#include "platform/socket.h"

namespace {

// A send never blocks, also on a socket that blocks for its receives
// (socketWaitInReceive): a full buffer is waited for with poll().
#if defined(MSG_NOSIGNAL)
constexpr int SEND_FLAGS = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int SEND_FLAGS = MSG_DONTWAIT;  // SO_NOSIGPIPE, set in socketPrepare, does the rest
#endif

// Milliseconds left for poll(): -1 without a limit, 0 once passed.
int pollTimeout(const Deadline& deadline) {
    return deadline.unlimited() ? -1 : static_cast<int>(deadline.leftMs());
}

// Waits until the socket is ready for events or the deadline passes. An
// error or hang-up counts as ready: the next call reports it.
SocketResult waitFor(int fd, short events, const Deadline& deadline) {
    // A signal only restarts the poll. The time left is worked out again from the deadline on each
    // round, so repeated signals do not lengthen the wait.
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, pollTimeout(deadline));
        if (r > 0) return SocketResult::Done;
        if (r == 0) return SocketResult::TimedOut;
        if (errno != EINTR) return SocketResult::Failed;
    }
}

// Sorts an errno value into the caller's terms: the codes for a connection that no longer exists
// become Closed, so that callers can tell a departed peer from a local error.
SocketResult failureOf(int error) {
    switch (error) {
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case ESHUTDOWN:
            return SocketResult::Closed;
        case ETIMEDOUT:  // the system's own retransmission limit
            return SocketResult::TimedOut;
        default:
            return SocketResult::Failed;
    }
}

// The addresses of a getaddrinfo list, connected to without blocking.
class PosixAttempts : public ConnectAttempts {
  public:
    // Keeps pointers into the list, not copies, so the list must outlive this object.
    explicit PosixAttempts(const addrinfo* list) {
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) addresses_.push_back(a);
    }
    size_t count() const override { return addresses_.size(); }

    // Begins one connect. After Connected or Pending the caller owns the descriptor in *s and must
    // close it; after Failed it is closed already, *error holds the errno value, and *s must not
    // be used.
    AttemptState start(size_t i, NativeSocket* s, int* error) override {
        const addrinfo* a = addresses_[i];
        int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            *error = errno;
            return AttemptState::Failed;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (!socketPrepare(fd)) {
            *error = errno;
            ::close(fd);
            return AttemptState::Failed;
        }
        *s = fd;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return AttemptState::Connected;
        // An interrupted connect() carries on in the background, so EINTR is treated like
        // EINPROGRESS. Calling connect() again would not restart it.
        if (errno == EINPROGRESS || errno == EINTR) return AttemptState::Pending;
        *error = errno;
        ::close(fd);
        return AttemptState::Failed;
    }

    // Polls n pending sockets for at most ms milliseconds. The arrays run in parallel: states[k]
    // and errors[k] belong to sockets[k], and entries of sockets still connecting are left as they
    // were. False means that poll() itself failed, with the reason in errors[0], so n must be at
    // least 1.
    bool wait(const NativeSocket* sockets, size_t n, int ms, AttemptState* states,
              int* errors) override {
        std::vector<pollfd> fds(n);
        for (size_t k = 0; k < n; ++k) fds[k] = {static_cast<int>(sockets[k]), POLLOUT, 0};
        int r = ::poll(fds.data(), static_cast<nfds_t>(n), ms);
        if (r < 0) {
            if (errno == EINTR) return true;  // nothing finished; the caller waits again
            errors[0] = errno;
            return false;
        }
        // After a time-out r is 0, so the loop is skipped and no state changes.
        for (size_t k = 0; k < n && r > 0; ++k) {
            if (fds[k].revents == 0) continue;
            int error = 0;
            socklen_t len = sizeof error;
            // Poll reports a socket as ready whether its connect succeeded or failed; SO_ERROR
            // tells which, with 0 for success.
            if (::getsockopt(fds[k].fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
            if (error == 0) {
                states[k] = AttemptState::Connected;
            } else if (error != EINPROGRESS && error != EALREADY) {
                states[k] = AttemptState::Failed;
                errors[k] = error;
            }
        }
        return true;
    }

    void finish(NativeSocket s) override {
        int one = 1;
        ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    void close(NativeSocket s) override { ::close(static_cast<int>(s)); }

    std::string address(size_t i) const override {
        const addrinfo* a = addresses_[i];
        char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
        ::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV);
        return a->ai_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                        : std::string(host) + ":" + port;
    }
    std::string reason(int error) const override { return std::strerror(error); }

  private:
    std::vector<const addrinfo*> addresses_;
};

}  // namespace

SocketResult socketConnect(const char* host, const char* port, int timeoutMs, NativeSocket* out,
                           std::string* failure) {
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted. Fixing the socket type and protocol keeps the
    // resolver from listing the same address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host, port, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // EAI_SYSTEM only says that the reason is in errno; the other codes have their own texts.
        if (failure != nullptr) {
            *failure = std::string(host) + ":" + port + ": " +
                       (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
        }
        return SocketResult::Failed;
    }
    // The attempts point into the list, so it is freed only after the connecting is over.
    const SocketResult result = socketConnectAny(found, timeoutMs, out, failure);
    ::freeaddrinfo(found);
    return result;
}

SocketResult socketConnectAny(const addrinfo* addresses, int timeoutMs, NativeSocket* out,
                              std::string* failure) {
    PosixAttempts attempts(addresses);
    return raceConnect(attempts, timeoutMs, out, failure);
}

bool socketPrepare(NativeSocket s) {
    int fd = static_cast<int>(s);
    int flags = ::fcntl(fd, F_GETFL);
    // The flags are read first so that adding O_NONBLOCK keeps those already set.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
#if defined(SO_NOSIGPIPE)
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return true;
}

bool socketWaitInReceive(NativeSocket s, int timeoutMs) {
    if (timeoutMs == 0) return false;  // the system's zero is no limit at all
    const int fd = static_cast<int>(s);
    timeval limit{};  // zero: no limit
    if (timeoutMs > 0) {
        limit.tv_sec = timeoutMs / 1000;
        limit.tv_usec = static_cast<decltype(limit.tv_usec)>(timeoutMs % 1000) * 1000;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Gathers the chunks into as few sendmsg() calls as it can. On any result but Done some bytes may
// have gone out already, and the caller is not told how many, so the stream cannot be resumed at a
// known place.
SocketResult socketSend(NativeSocket s, const SocketChunk* chunks, size_t count, int timeoutMs) {
    int fd = static_cast<int>(s);
    constexpr size_t MAX_CHUNKS = 8;  // more than a message ever has
    while (count > 0) {
        iovec iov[MAX_CHUNKS];
        size_t n = 0;
        // Takes up to eight non-empty chunks per round; empty ones use no slot. Twenty non-empty
        // chunks go out in rounds of 8, 8 and 4.
        for (; count > 0 && n < MAX_CHUNKS; ++chunks, --count) {
            if (chunks->size > 0) iov[n++] = {const_cast<char*>(chunks->data), chunks->size};
        }
        // A partial send leaves the rest of one iovec and the ones after it.
        iovec* next = iov;
        while (n > 0) {
            msghdr msg{};
            msg.msg_iov = next;
            msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(n);
            ssize_t sent = ::sendmsg(fd, &msg, SEND_FLAGS);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) return failureOf(errno);
                // Each wait gets a new deadline, because reaching this point again after progress
                // must start the time-out afresh.
                SocketResult r = waitFor(fd, POLLOUT, Deadline(timeoutMs));
                if (r != SocketResult::Done) return r;
                continue;
            }
            size_t done = static_cast<size_t>(sent);
            // Drops the buffers sent in full, then trims the one cut short. With buffers of 10 and
            // 20 bytes and 15 sent, the first is dropped, done becomes 5, and the second continues
            // at offset 5 with 15 bytes left.
            while (n > 0 && done >= next->iov_len) {
                done -= next->iov_len;
                ++next;
                --n;
            }
            if (n > 0) {
                next->iov_base = static_cast<char*>(next->iov_base) + done;
                next->iov_len -= done;
            }
        }
    }
    return SocketResult::Done;
}

SocketResult socketReceive(NativeSocket s, char* out, size_t capacity, int timeoutMs,
                           size_t* received) {
    int fd = static_cast<int>(s);
    *received = 0;
    Deadline deadline(timeoutMs);
    // Received at once where the socket waits in the receive
    // (socketWaitInReceive) and gives up there after the time-out; a
    // non-blocking one is waited for with poll().
    for (;;) {
        ssize_t r = ::recv(fd, out, capacity, 0);
        if (r > 0) {
            *received = static_cast<size_t>(r);
            return SocketResult::Done;
        }
        if (r == 0) return SocketResult::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failureOf(errno);
        if (!deadline.unlimited() && deadline.leftMs() == 0) return SocketResult::TimedOut;
        SocketResult ready = waitFor(fd, POLLIN, deadline);
        if (ready != SocketResult::Done) return ready;
    }
}

void socketClose(NativeSocket s) { ::close(static_cast<int>(s)); }
