// TCP sockets on Windows (Winsock 2): select() bounds every wait.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/deadline.h"
#include "platform/socket.h"

namespace {

// Winsock is started once, on the first connect, and never shut down: the
// connection lives until the process ends.
bool startWinsock() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

SOCKET handle(NativeSocket s) { return static_cast<SOCKET>(s); }

// Waits until the socket is readable (or writable), or the deadline passes.
// An error counts as ready: the next call reports it. A connect in progress
// reports its failure through the exception set.
SocketResult waitFor(SOCKET s, bool forWrite, const Deadline& deadline, bool* failed = nullptr) {
    fd_set ready, errors;
    FD_ZERO(&ready);
    FD_ZERO(&errors);
    FD_SET(s, &ready);
    FD_SET(s, &errors);
    timeval tv{};
    if (!deadline.unlimited()) {
        long long ms = deadline.leftMs();
        tv.tv_sec = static_cast<long>(ms / 1000);
        tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
    }
    int r = ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &errors,
                     deadline.unlimited() ? nullptr : &tv);
    if (r == 0) return SocketResult::TimedOut;
    if (r == SOCKET_ERROR) return SocketResult::Failed;
    if (failed != nullptr) *failed = FD_ISSET(s, &errors) != 0;
    return SocketResult::Done;
}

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

SocketResult connectTo(const addrinfo* a, const Deadline& deadline, SOCKET* out) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) return SocketResult::Failed;
    if (!socketPrepare(static_cast<NativeSocket>(s))) {
        ::closesocket(s);
        return SocketResult::Failed;
    }
    SocketResult result = SocketResult::Done;
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == SOCKET_ERROR) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            result = SocketResult::Failed;
        } else {
            bool failed = false;
            result = waitFor(s, true, deadline, &failed);
            if (result == SocketResult::Done && failed) result = SocketResult::Failed;
        }
    }
    if (result != SocketResult::Done) {
        ::closesocket(s);
        return result;
    }
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    *out = s;
    return SocketResult::Done;
}

}  // namespace

SocketResult socketConnect(const char* host, const char* port, int timeoutMs, NativeSocket* out) {
    if (!startWinsock()) return SocketResult::Failed;
    Deadline deadline(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr)
        return SocketResult::Failed;
    SocketResult result = SocketResult::Failed;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        SOCKET s = INVALID_SOCKET;
        result = connectTo(a, deadline, &s);
        if (result == SocketResult::Done) *out = static_cast<NativeSocket>(s);
        if (result != SocketResult::Failed) break;  // connected, or out of time
    }
    ::freeaddrinfo(found);
    return result;
}

bool socketPrepare(NativeSocket s) {
    u_long nonBlocking = 1;
    return ::ioctlsocket(handle(s), FIONBIO, &nonBlocking) == 0;
}

SocketResult socketSend(NativeSocket s, const SocketChunk* chunks, size_t count, int timeoutMs) {
    constexpr size_t MAX_CHUNKS = 8;  // more than a message ever has
    while (count > 0) {
        WSABUF bufs[MAX_CHUNKS];
        DWORD n = 0;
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
            if (::WSASend(handle(s), next, n, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
                int error = WSAGetLastError();
                if (error == WSAEINTR) continue;
                if (error != WSAEWOULDBLOCK) return failureOf(error);
                SocketResult r = waitFor(handle(s), true, Deadline(timeoutMs));
                if (r != SocketResult::Done) return r;
                continue;
            }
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
    Deadline deadline(timeoutMs);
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
        if (error == WSAEINTR || error == WSAEWOULDBLOCK) continue;
        return failureOf(error);
    }
}

void socketClose(NativeSocket s) { ::closesocket(handle(s)); }
