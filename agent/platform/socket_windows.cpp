// TCP sockets on Windows (Winsock 2): select() bounds every wait.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/connect_race.h"
#include "platform/deadline.h"
#include "platform/socket.h"

namespace {

// Winsock is started once, on the first connect, and never shut down: the
// connection lives until the process ends.
bool startWinsock() {
    static std::once_flag once;
    static bool started = false;
    // Concurrent first callers wait here until the start has finished. The outcome is kept, so a
    // failed start is not tried again and each later call returns false too.
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

SOCKET handle(NativeSocket s) { return static_cast<SOCKET>(s); }

// Waits until the socket is readable (or writable), or the deadline passes.
// An error counts as ready: the next call reports it.
SocketResult waitFor(SOCKET s, bool forWrite, const Deadline& deadline) {
    // On return select() has overwritten its sets, so they are filled anew for every wait.
    fd_set ready, errors;
    FD_ZERO(&ready);
    FD_ZERO(&errors);
    FD_SET(s, &ready);
    FD_SET(s, &errors);
    // Splits the milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs.
    // Without a limit a null pointer is passed below instead, since a zero timeval would make
    // select() return at once.
    timeval tv{};
    if (!deadline.unlimited()) {
        long long ms = deadline.leftMs();
        tv.tv_sec = static_cast<long>(ms / 1000);
        tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
    }
    // Winsock ignores the first argument; its sets list handles rather than being indexed by
    // descriptor number.
    int r = ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &errors,
                     deadline.unlimited() ? nullptr : &tv);
    if (r == 0) return SocketResult::TimedOut;
    if (r == SOCKET_ERROR) return SocketResult::Failed;
    return SocketResult::Done;
}

// Winsock reports errors through its own codes, not errno, so they are sorted here into the same
// results that the callers see on other systems.
SocketResult failureOf(int error) {
    switch (error) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENOTCONN:
        case WSAESHUTDOWN:
        case WSAENETRESET:
            return SocketResult::Closed;
        case WSAETIMEDOUT:
            return SocketResult::TimedOut;
        default:
            return SocketResult::Failed;
    }
}

// The system's text for a Winsock error, without its closing period.
std::string errorText(int error) {
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
    // pointer, hence the cast. The text is copied into a string before LocalFree releases it.
    char* text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string s = n > 0 && text != nullptr ? std::string(text, n) : std::string();
    if (text != nullptr) LocalFree(text);
    // System messages end in a period and a line break, which would spoil a one-line failure text.
    while (!s.empty() &&
           (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    // A code without a system text still gives something to look up, such as "error 10061".
    return s.empty() ? "error " + std::to_string(error) : s;
}

// A socket that child processes do not inherit: the VM starts its children
// with every inheritable handle, and one holding the socket would keep the
// connection open after the VM has gone.
SOCKET newSocket(int family, int type, int protocol) {
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Before Windows 7 SP1 the flag is unknown.
        s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    }
    if (s != INVALID_SOCKET) {
        // Needed for the socket made without the flag; for one created with it this changes
        // nothing.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

// The addresses of a getaddrinfo list, connected to without blocking.
class WindowsAttempts : public ConnectAttempts {
  public:
    // Only pointers are stored, so the address list has to stay allocated while this object is in
    // use.
    explicit WindowsAttempts(const addrinfo* list) {
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) addresses_.push_back(a);
    }
    size_t count() const override { return addresses_.size(); }

    // Begins one connect. The caller owns the socket in *out after Connected or Pending. After
    // Failed the socket is closed and *out must not be used. *error is meaningful only with
    // Failed, as a pending connect writes it too.
    AttemptState start(size_t i, NativeSocket* out, int* error) override {
        const addrinfo* a = addresses_[i];
        SOCKET s = newSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            *error = WSAGetLastError();
            return AttemptState::Failed;
        }
        if (!socketPrepare(static_cast<NativeSocket>(s))) {
            *error = WSAGetLastError();
            ::closesocket(s);
            return AttemptState::Failed;
        }
        *out = static_cast<NativeSocket>(s);
        if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0)
            return AttemptState::Connected;
        *error = WSAGetLastError();
        // For a non-blocking connect Winsock says WSAEWOULDBLOCK where POSIX says EINPROGRESS: the
        // attempt is under way.
        if (*error == WSAEWOULDBLOCK) return AttemptState::Pending;
        ::closesocket(s);
        return AttemptState::Failed;
    }

    // A connect that succeeds makes its socket writable; one that fails puts
    // it in the exception set.
    bool wait(const NativeSocket* sockets, size_t n, int ms, AttemptState* states,
              int* errors) override {
        // At least one socket must be given, because Winsock's select() rejects a call in which
        // all sets are empty, and a failure is reported through errors[0].
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        for (size_t k = 0; k < n; ++k) {
            FD_SET(handle(sockets[k]), &writable);
            FD_SET(handle(sockets[k]), &failed);
        }
        timeval tv{};
        // A negative ms means no limit; tv is then left unused and select() gets a null pointer.
        if (ms >= 0) {
            tv.tv_sec = ms / 1000;
            tv.tv_usec = (ms % 1000) * 1000;
        }
        const int r = ::select(0, nullptr, &writable, &failed, ms < 0 ? nullptr : &tv);
        if (r == SOCKET_ERROR) {
            errors[0] = WSAGetLastError();
            return false;
        }
        // With r at 0 the time ran out, and every state keeps its value. Otherwise only the
        // sockets found in a set are updated, and the rest remain pending.
        for (size_t k = 0; k < n && r > 0; ++k) {
            const SOCKET s = handle(sockets[k]);
            if (FD_ISSET(s, &failed)) {
                int error = 0;
                int len = sizeof error;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
                states[k] = AttemptState::Failed;
                // SO_ERROR may yield 0 here, and a failed attempt must not carry the code for
                // success, so a refused connection is assumed.
                errors[k] = error != 0 ? error : WSAECONNREFUSED;
            } else if (FD_ISSET(s, &writable)) {
                states[k] = AttemptState::Connected;
            }
        }
        return true;
    }

    void finish(NativeSocket s) override {
        BOOL one = TRUE;
        ::setsockopt(handle(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one);
    }
    void close(NativeSocket s) override { ::closesocket(handle(s)); }

    std::string address(size_t i) const override {
        const addrinfo* a = addresses_[i];
        // A failed getnameinfo() leaves the question marks in place. Numeric output needs no
        // lookup, and an IPv6 host is bracketed so that its colons do not run into the port, as in
        // "[::1]:4711".
        char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
        ::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
        return a->ai_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                        : std::string(host) + ":" + port;
    }
    std::string reason(int error) const override { return errorText(error); }

  private:
    std::vector<const addrinfo*> addresses_;
};

}  // namespace

SocketResult socketConnect(const char* host, const char* port, int timeoutMs, NativeSocket* out,
                           std::string* failure) {
    // Winsock has to be running before the resolver is called, so this cannot be left to
    // socketConnectAny.
    if (!startWinsock()) {
        if (failure != nullptr) *failure = "Winsock: " + errorText(WSAGetLastError());
        return SocketResult::Failed;
    }
    addrinfo hints{};
    // Asks for IPv4 and IPv6 alike, but for TCP stream sockets only, so the list holds nothing the
    // connect could not use.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host, port, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // On Windows getaddrinfo() returns Winsock error codes, so errorText can describe them
        // directly.
        if (failure != nullptr) *failure = std::string(host) + ":" + port + ": " + errorText(rc);
        return SocketResult::Failed;
    }
    // The list is released only once the attempts, which point into it, are finished.
    const SocketResult result = socketConnectAny(found, timeoutMs, out, failure);
    ::freeaddrinfo(found);
    return result;
}

SocketResult socketConnectAny(const addrinfo* addresses, int timeoutMs, NativeSocket* out,
                              std::string* failure) {
    // A caller with addresses of its own may enter here directly. Coming from socketConnect, the
    // repeated check just returns the stored outcome.
    if (!startWinsock()) {
        if (failure != nullptr) *failure = "Winsock: " + errorText(WSAGetLastError());
        return SocketResult::Failed;
    }
    WindowsAttempts attempts(addresses);
    return raceConnect(attempts, timeoutMs, out, failure);
}

// Only the non-blocking mode needs setting, as Windows has no SIGPIPE. The mode matters for the
// time-outs: on a blocking socket a send or receive could wait inside Winsock, past any deadline.
bool socketPrepare(NativeSocket s) {
    u_long nonBlocking = 1;
    return ::ioctlsocket(handle(s), FIONBIO, &nonBlocking) == 0;
}

bool socketWaitInReceive(NativeSocket, int) { return true; }

// Sends the chunks in gathered batches and returns Done only when the last byte has been accepted
// by the system, not when the peer has read it. After any other result an unknown part may have
// been sent, so the connection is no use for further messages.
SocketResult socketSend(NativeSocket s, const SocketChunk* chunks, size_t count, int timeoutMs) {
    constexpr size_t MAX_CHUNKS = 8;  // more than a message ever has
    while (count > 0) {
        WSABUF bufs[MAX_CHUNKS];
        DWORD n = 0;
        // Fills at most eight buffers, passing over empty chunks. If all the remaining chunks are
        // empty, n stays 0 and nothing is sent.
        for (; count > 0 && n < MAX_CHUNKS; ++chunks, --count) {
            if (chunks->size == 0) continue;
            bufs[n].buf = const_cast<char*>(chunks->data);
            bufs[n].len = static_cast<ULONG>(chunks->size);
            ++n;
        }
        // A partial send leaves the rest of one buffer and the ones after it.
        WSABUF* next = bufs;
        while (n > 0) {
            DWORD sent = 0;
            // With no overlapped structure given, WSASend works as a plain non-blocking send and
            // sets sent before it returns.
            if (::WSASend(handle(s), next, n, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
                int error = WSAGetLastError();
                if (error == WSAEINTR) continue;
                if (error != WSAEWOULDBLOCK) return failureOf(error);
                // The deadline is made anew for each wait, so a slow peer that keeps accepting
                // data is not cut off, however long the whole send takes.
                SocketResult r = waitFor(handle(s), true, Deadline(timeoutMs));
                if (r != SocketResult::Done) return r;
                continue;
            }
            // Skips the buffers that went out whole. If 100 and 50 bytes were queued and 120 were
            // sent, the first is skipped, sent drops to 20, and the second goes on from its byte
            // 20 with 30 left.
            while (n > 0 && sent >= next->len) {
                sent -= next->len;
                ++next;
                --n;
            }
            if (n > 0) {
                next->buf += sent;
                next->len -= sent;
            }
        }
    }
    return SocketResult::Done;
}

SocketResult socketReceive(NativeSocket s, char* out, size_t capacity, int timeoutMs,
                           size_t* received) {
    *received = 0;
    // The deadline is set once, before the loop: another round is made only when nothing was
    // received, so it must not extend the wait.
    Deadline deadline(timeoutMs);
    // The length passed to recv() is an int, so a larger capacity is cut to its maximum; the
    // caller simply receives less at once. A capacity of 0 must not be passed, as the resulting 0
    // would look like a closed connection.
    int want = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity);
    for (;;) {
        SocketResult ready = waitFor(handle(s), false, deadline);
        if (ready != SocketResult::Done) return ready;
        int r = ::recv(handle(s), out, want, 0);
        if (r > 0) {
            *received = static_cast<size_t>(r);
            return SocketResult::Done;
        }
        if (r == 0) return SocketResult::Closed;
        int error = WSAGetLastError();
        // The socket was reported ready but had nothing to read after all, or the call was
        // interrupted; neither is an error, so the wait goes on.
        if (error == WSAEINTR || error == WSAEWOULDBLOCK) continue;
        return failureOf(error);
    }
}

void socketClose(NativeSocket s) { ::closesocket(handle(s)); }
