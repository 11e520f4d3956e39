// A plain blocking client on 127.0.0.1 for tests that speak the server's
// protocol by hand, standing in for the agent. Every receive gives up after
// 5 s, so a server that never answers fails the test instead of hanging it.
// Used by the Linux test programs only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "test_server.h"

namespace quvtest {

class LoopbackClient {
  public:
    // From another loopback address (such as "127.0.0.2") when one is given.
    explicit LoopbackClient(int port, const char* from = nullptr)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (from) {
            sockaddr_in b{};
            b.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &b.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~LoopbackClient() { close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return connected_; }

    // Every byte of b; false when the connection refused some of them.
    bool send(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t k = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (k <= 0) return false;
            off += static_cast<size_t>(k);
        }
        return true;
    }
    // Up to n bytes; fewer at end of stream or after the receive time-out.
    Bytes read(size_t n) {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
            if (k <= 0) break;
            got += static_cast<size_t>(k);
        }
        out.resize(got);
        return out;
    }
    // True when the server closed (end of stream) with no further bytes.
    bool atEnd() {
        uint8_t b;
        return ::recv(fd_, &b, 1, 0) == 0;
    }
    // Drops everything up to the server's end of stream; false on time-out.
    bool readsToEnd() {
        uint8_t buf[4096];
        for (;;) {
            ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
            if (k == 0) return true;
            if (k < 0) return false;
        }
    }
    void handshake(const std::string& name) { send(quvproto::encodeHandshake(name)); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes with a reset instead of an orderly end.
    void reset() {
        linger l{1, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// A class request message: the name and the class bytes.
inline Bytes classRequest(const std::string& name, const Bytes& body) {
    return quvproto::encodeClassRequest(name, body);
}

}  // namespace quvtest
