// The socket layer and the socket stream against real loopback peers: a
// gathered write to a peer that takes a few bytes at a time, and the
// time-outs of connect, receive and send.
#ifndef _WIN32  // the peers here use POSIX sockets

#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/block_io.h"
#include "link/socket_stream.h"
#include "link/wire.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A listener on 127.0.0.1 and one connection to it made through the
// platform layer; `peer` is the accepted end.
struct Loopback {
    explicit Loopback(int peerReceiveBuffer = 0, int listenBacklog = 4) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (peerReceiveBuffer > 0)
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &peerReceiveBuffer,
                         sizeof peerReceiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, listenBacklog);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = std::to_string(ntohs(addr.sin_port));
    }
    void connect() {
        ASSERT_EQ(socketConnect("127.0.0.1", port.c_str(), 5000, &client), SocketResult::Done);
        peer = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }
    ~Loopback() {
        if (client != NO_SOCKET) socketClose(client);
        if (peer >= 0) ::close(peer);
        ::close(listener);
    }
    int listener = -1;
    std::string port;
    NativeSocket client = NO_SOCKET;
    int peer = -1;
};

std::vector<char> pattern(size_t n, int seed) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) % 251);
    return v;
}

// Buffered bytes, a head and a body far bigger than both socket buffers go
// out through many partial sends; the peer must see every byte in order.
TEST(SocketStream, GatheredWriteToASlowPeerArrivesWhole) {
    Loopback net(2048);
    net.connect();
    int small = 2048;
    ::setsockopt(static_cast<int>(net.client), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::vector<char> head = pattern(3000, 1), body = pattern(200000, 2);
    std::string expected =
        "pre" + std::string(head.begin(), head.end()) + std::string(body.begin(), body.end());

    std::string received;
    std::thread reader([&] {
        char chunk[97];
        while (received.size() < expected.size()) {
            ssize_t k = ::recv(net.peer, chunk, sizeof chunk, 0);
            if (k <= 0) break;
            received.append(chunk, static_cast<size_t>(k));
            if (received.size() % 16 < 8)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    SocketStream s(net.client, 5000);
    s.write("pre", 3);  // still buffered: leaves with the blocks
    EXPECT_TRUE(writeBlocks(&s, head.data(), head.size(), body.data(), body.size()));
    reader.join();
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "bytes out of order or lost";
}

// Reads through the buffer and straight into memory give the bytes in order,
// also when they arrive a few at a time.
TEST(SocketStream, ReadsMixedSizesInOrder) {
    Loopback net;
    net.connect();
    const std::vector<char> big = pattern(50000, 3);
    std::string sent = std::string("\x00\x00\x00\x2A", 4) + std::string(big.begin(), big.end()) +
                       std::string("\x00\x03xyz", 5);
    std::thread writer([&] {
        for (size_t at = 0; at < sent.size(); at += 1000) {
            ::send(net.peer, sent.data() + at, std::min<size_t>(1000, sent.size() - at), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    SocketStream s(net.client, 5000);
    EXPECT_EQ(readInt(&s), 42);
    std::vector<char> got(big.size());
    EXPECT_TRUE(readBlock(&s, got.data(), got.size()));
    EXPECT_TRUE(got == big);
    char* text = readUTF(&s);
    EXPECT_STREQ(text, "xyz");
    delete[] text;
    EXPECT_TRUE(s.good());
    writer.join();
}

// The time-out is one of inactivity: a peer that sends a byte every 50 ms
// keeps a 300 ms receive going for much longer than 300 ms.
TEST(SocketStream, TimeOutBoundsEachWaitNotTheWholeRead) {
    Loopback net;
    net.connect();
    std::thread writer([&] {
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            char b = static_cast<char>(i);
            ::send(net.peer, &b, 1, 0);
        }
    });
    SocketStream s(net.client, 300);
    char got[12];
    auto start = Clock::now();
    EXPECT_TRUE(readBlock(&s, got, sizeof got));
    EXPECT_GT(secondsSince(start), 0.3);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], static_cast<char>(i));
    writer.join();
}

// A silent peer: the read fails after about the time-out, the failure says
// so, and later operations fail at once instead of waiting again.
TEST(SocketStream, SilentPeerTimesOut) {
    Loopback net;
    net.connect();
    ::send(net.peer, "\x00\x00", 2, 0);  // half an int, then nothing
    SocketStream s(net.client, 200);
    auto start = Clock::now();
    readInt(&s);
    double waited = secondsSince(start);
    EXPECT_TRUE(s.fail());
    EXPECT_EQ(streamFailure(&s), SocketResult::TimedOut);
    EXPECT_GE(waited, 0.15);
    EXPECT_LT(waited, 5.0);
    EXPECT_EQ(linkFailureText(&s, "reading the host id"),
              "Timed out after 0.2 s waiting for the instrumentation server while reading the "
              "host id.");
    start = Clock::now();
    s.clear();
    readInt(&s);
    EXPECT_TRUE(s.fail());
    EXPECT_LT(secondsSince(start), 0.1);
}

// A peer that stops reading: sending fails with a time-out instead of
// blocking for ever.
TEST(SocketStream, PeerThatStopsReadingTimesOutASend) {
    Loopback net(4096);
    net.connect();
    SocketStream s(net.client, 200);
    const std::vector<char> big = pattern(8 << 20, 4);
    auto start = Clock::now();
    EXPECT_FALSE(writeBlocks(&s, big.data(), 16, big.data() + 16, big.size() - 16));
    EXPECT_EQ(streamFailure(&s), SocketResult::TimedOut);
    EXPECT_LT(secondsSince(start), 5.0);
}

// A peer that has gone: reads see the end, writes fail without SIGPIPE.
TEST(SocketStream, ClosedPeerIsALostConnection) {
    Loopback net;
    net.connect();
    ::close(net.peer);
    net.peer = -1;
    SocketStream s(net.client, 2000);
    EXPECT_EQ(readByte(&s), -1);
    EXPECT_EQ(streamFailure(&s), SocketResult::Closed);
    EXPECT_EQ(linkFailureText(&s, "reading the host id"),
              "Lost the connection to the instrumentation server while reading the host id.");

    SocketStream w(net.client, 2000);
    const std::vector<char> data = pattern(65536, 5);
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i)
        failed = !writeBlocks(&w, data.data(), 1, data.data() + 1, data.size() - 1);
    EXPECT_TRUE(failed);
    EXPECT_EQ(w.socketBuf()->failure(), SocketResult::Closed);
}

TEST(SocketConnect, RefusedUnansweredAndUnresolved) {
    NativeSocket s = NO_SOCKET;
    {
        Loopback closed;
        std::string port = closed.port;
        ::close(closed.listener);
        closed.listener = ::socket(AF_INET, SOCK_STREAM, 0);  // the port is free now
        EXPECT_EQ(socketConnect("127.0.0.1", port.c_str(), 2000, &s), SocketResult::Failed);
    }
    EXPECT_EQ(socketConnect("127.0.0.1", "no-such-service-name", 2000, &s), SocketResult::Failed);
    {
        // A full listen queue drops the handshake: the connect is never answered.
        Loopback full(0, 0);
        std::vector<int> fillers;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(full.port)));
        for (int i = 0; i < 4; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers.push_back(fd);
        }
        auto start = Clock::now();
        EXPECT_EQ(socketConnect("127.0.0.1", full.port.c_str(), 300, &s), SocketResult::TimedOut);
        EXPECT_GE(secondsSince(start), 0.25);
        EXPECT_LT(secondsSince(start), 5.0);
        for (int fd : fillers) ::close(fd);
    }
}

TEST(SocketStream, TimeoutTexts) {
    EXPECT_EQ(timeoutText(60000), "60 s");
    EXPECT_EQ(timeoutText(1000), "1 s");
    EXPECT_EQ(timeoutText(500), "0.5 s");
}

}  // namespace

#endif  // _WIN32
