// The socket layer and the socket stream against real loopback peers, on
// POSIX and on Windows (Winsock; run under wine here): a gathered write to a
// peer that takes a few bytes at a time, the time-outs of connect, receive and
// send, a closed peer, refused and unanswered connects, the race over several
// addresses, and (Windows) that child processes do not inherit the socket.
#include "platform/socket.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would bring the old winsock.h.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/channel.h"
#include "link/socket_stream.h"
#include "protocol/big_endian.h"

namespace {

// The stream's reads as the protocol's fields: a big-endian int, a UTF
// string (a 16-bit count and the bytes), a byte (-1 at the end).
int32_t readInt(std::istream* s) {
    uint8_t b[4] = {0, 0, 0, 0};
    s->read(reinterpret_cast<char*>(b), 4);
    return quvproto::getI32(b);
}

std::string readUTF(std::istream* s) {
    uint8_t n[2] = {0, 0};
    s->read(reinterpret_cast<char*>(n), 2);
    std::string text(quvproto::getU16(n), '\0');
    s->read(&text[0], static_cast<std::streamsize>(text.size()));
    return text;
}

int readByte(std::istream* s) {
    const auto c = s->get();
    return c == std::istream::traits_type::eof() ? -1 : static_cast<unsigned char>(c);
}

// The test's own ends of the connections, in the platform's API.
#if defined(_WIN32)
using Peer = SOCKET;
const Peer NO_PEER = INVALID_SOCKET;
void closePeer(Peer s) { ::closesocket(s); }
void startSockets() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}
void setNonBlocking(Peer s) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
}
#else
using Peer = int;
const Peer NO_PEER = -1;
void closePeer(Peer s) { ::close(s); }
void startSockets() {}
void setNonBlocking(Peer s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
#endif

void setBuffer(Peer s, int option, int bytes) {
    ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}
long sendTo(Peer s, const char* data, size_t n) {
    return static_cast<long>(::send(s, data, static_cast<int>(n), 0));
}
long receiveFrom(Peer s, char* data, size_t n) {
    return static_cast<long>(::recv(s, data, static_cast<int>(n), 0));
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

sockaddr_in loopbackAddress(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// A listener on 127.0.0.1 and one connection to it made through the
// platform layer; `peer` is the accepted end.
struct Loopback {
    explicit Loopback(int peerReceiveBuffer = 0, int listenBacklog = 4) {
        startSockets();
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (peerReceiveBuffer > 0) setBuffer(listener, SO_RCVBUF, peerReceiveBuffer);
        sockaddr_in addr = loopbackAddress(0);
        socklen_t len = sizeof addr;
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, listenBacklog);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        portNumber = ntohs(addr.sin_port);
        port = std::to_string(portNumber);
    }
    void connect() {
        ASSERT_EQ(socketConnect("127.0.0.1", port.c_str(), 5000, &client), SocketResult::Done);
        peer = ::accept(listener, nullptr, nullptr);
        ASSERT_NE(peer, NO_PEER);
    }
    // Fills the listen queue: a connect after these is never answered.
    void fillQueue() {
        const sockaddr_in addr = loopbackAddress(portNumber);
        for (int i = 0; i < 4; ++i) {
            Peer s = ::socket(AF_INET, SOCK_STREAM, 0);
            setNonBlocking(s);
            ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            fillers.push_back(s);
        }
    }
    ~Loopback() {
        if (client != NO_SOCKET) socketClose(client);
        if (peer != NO_PEER) closePeer(peer);
        for (Peer s : fillers) closePeer(s);
        closePeer(listener);
    }
    Peer listener = NO_PEER;
    int portNumber = 0;
    std::string port;
    NativeSocket client = NO_SOCKET;
    Peer peer = NO_PEER;
    std::vector<Peer> fillers;
};

// A port on 127.0.0.1 where nobody listens (free just now).
int closedPort() {
    Loopback gone;
    return gone.portNumber;
}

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
    setBuffer(static_cast<Peer>(net.client), SO_SNDBUF, 2048);
    const std::vector<char> head = pattern(3000, 1), body = pattern(200000, 2);
    std::string expected =
        "pre" + std::string(head.begin(), head.end()) + std::string(body.begin(), body.end());

    std::string received;
    std::thread reader([&] {
        char chunk[97];
        while (received.size() < expected.size()) {
            long k = receiveFrom(net.peer, chunk, sizeof chunk);
            if (k <= 0) break;
            received.append(chunk, static_cast<size_t>(k));
            if (received.size() % 16 < 8)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    SocketStream s(net.client, 5000);
    s.write("pre", 3);  // still buffered: leaves with the blocks
    EXPECT_TRUE(s.sendBlocks(head.data(), head.size(), body.data(), body.size()));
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
            sendTo(net.peer, sent.data() + at, std::min<size_t>(1000, sent.size() - at));
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    SocketStream s(net.client, 5000);
    EXPECT_EQ(readInt(&s), 42);
    std::vector<char> got(big.size());
    EXPECT_TRUE(s.receiveBlock(got.data(), got.size()));
    EXPECT_TRUE(got == big);
    EXPECT_EQ(readUTF(&s), "xyz");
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
            sendTo(net.peer, &b, 1);
        }
    });
    SocketStream s(net.client, 300);
    char got[12];
    auto start = Clock::now();
    EXPECT_TRUE(s.receiveBlock(got, sizeof got));
    EXPECT_GT(secondsSince(start), 0.3);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], static_cast<char>(i));
    writer.join();
}

// A silent peer: the read fails after about the time-out, the failure says
// so, and later operations fail at once instead of waiting again.
TEST(SocketStream, SilentPeerTimesOut) {
    Loopback net;
    net.connect();
    sendTo(net.peer, "\x00\x00", 2);  // half an int, then nothing
    SocketStream s(net.client, 200);
    auto start = Clock::now();
    readInt(&s);
    double waited = secondsSince(start);
    EXPECT_TRUE(s.fail());
    EXPECT_EQ(s.failure(), SocketResult::TimedOut);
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
    EXPECT_FALSE(s.sendBlocks(big.data(), 16, big.data() + 16, big.size() - 16));
    EXPECT_EQ(s.failure(), SocketResult::TimedOut);
    EXPECT_LT(secondsSince(start), 5.0);
}

// A peer that has gone: reads see the end, writes fail (on POSIX without
// SIGPIPE).
TEST(SocketStream, ClosedPeerIsALostConnection) {
    Loopback net;
    net.connect();
    closePeer(net.peer);
    net.peer = NO_PEER;
    SocketStream s(net.client, 2000);
    EXPECT_EQ(readByte(&s), -1);
    EXPECT_EQ(s.failure(), SocketResult::Closed);
    EXPECT_EQ(linkFailureText(&s, "reading the host id"),
              "Lost the connection to the instrumentation server while reading the host id.");

    SocketStream w(net.client, 2000);
    const std::vector<char> data = pattern(65536, 5);
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i)
        failed = !w.sendBlocks(data.data(), 1, data.data() + 1, data.size() - 1);
    EXPECT_TRUE(failed);
    EXPECT_EQ(w.failure(), SocketResult::Closed);
}

// A refused connect and an unresolvable port fail, each naming what was
// tried and the system's reason; a connect that is never answered times out.
TEST(SocketConnect, RefusedUnansweredAndUnresolved) {
    NativeSocket s = NO_SOCKET;
    std::string failure;
    const std::string port = std::to_string(closedPort());
    // Windows itself retries a refused connect for about 2 s.
    EXPECT_EQ(socketConnect("127.0.0.1", port.c_str(), 10000, &s, &failure), SocketResult::Failed);
    const std::string refused = "127.0.0.1:" + port + ": ";
    EXPECT_EQ(failure.rfind(refused, 0), 0u) << failure;
    EXPECT_GT(failure.size(), refused.size()) << failure;
#if !defined(_WIN32)
    EXPECT_EQ(failure, refused + std::strerror(ECONNREFUSED));
#endif

    EXPECT_EQ(socketConnect("127.0.0.1", "no-such-service-name", 2000, &s, &failure),
              SocketResult::Failed);
    const std::string unresolved = "127.0.0.1:no-such-service-name: ";
    EXPECT_EQ(failure.rfind(unresolved, 0), 0u) << failure;
    EXPECT_GT(failure.size(), unresolved.size()) << failure;

    // A full listen queue drops the handshake: the connect is never answered.
    Loopback full(0, 0);
    full.fillQueue();
    auto start = Clock::now();
    EXPECT_EQ(socketConnect("127.0.0.1", full.port.c_str(), 300, &s, &failure),
              SocketResult::TimedOut);
    EXPECT_GE(secondsSince(start), 0.25);
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(failure, "127.0.0.1:" + full.port + ": timed out");
}

// An address list built by hand: each port on 127.0.0.1.
class AddressList {
  public:
    explicit AddressList(const std::vector<int>& ports)
        : addrs_(ports.size()), infos_(ports.size()) {
        for (size_t i = 0; i < ports.size(); ++i) {
            addrs_[i] = loopbackAddress(ports[i]);
            infos_[i].ai_family = AF_INET;
            infos_[i].ai_socktype = SOCK_STREAM;
            infos_[i].ai_protocol = IPPROTO_TCP;
            infos_[i].ai_addrlen = sizeof(sockaddr_in);
            infos_[i].ai_addr = reinterpret_cast<sockaddr*>(&addrs_[i]);
            infos_[i].ai_next = i + 1 < ports.size() ? &infos_[i + 1] : nullptr;
        }
    }
    const addrinfo* get() const { return infos_.data(); }

  private:
    std::vector<sockaddr_in> addrs_;
    std::vector<addrinfo> infos_;
};

// Addresses that never answer (a full listen queue) or refuse do not hold up
// the one that accepts, within a time-out shorter than one silent address
// would take alone; each address gets its share of the time-out, so even the
// fifth after four silent ones is reached.
TEST(SocketConnect, SilentOrRefusedAddressesDoNotHoldUpTheNext) {
    struct Case {
        const char* name;
        std::vector<char> kinds;  // 's' silent, 'r' refused, 'a' accepting
        int timeoutMs;
    };
    const Case cases[] = {
        {"silent then accepting", {'s', 'a'}, 1000},
        {"refused then accepting", {'r', 'a'}, 1000},
        {"four silent then accepting", {'s', 's', 's', 's', 'a'}, 1000},
        {"silent then accepting, no time-out", {'s', 'a'}, NO_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Loopback>> silent;
        Loopback accepting;
        std::vector<int> ports;
        for (char kind : c.kinds) {
            if (kind == 's') {
                silent.push_back(std::make_unique<Loopback>(0, 0));
                silent.back()->fillQueue();
                ports.push_back(silent.back()->portNumber);
            } else if (kind == 'r') {
                ports.push_back(closedPort());
            } else {
                ports.push_back(accepting.portNumber);
            }
        }
        AddressList list(ports);
        NativeSocket s = NO_SOCKET;
        std::string failure;
        auto start = Clock::now();
        ASSERT_EQ(socketConnectAny(list.get(), c.timeoutMs, &s, &failure), SocketResult::Done)
            << failure;
        EXPECT_LT(secondsSince(start), 1.5);
        Peer peer = ::accept(accepting.listener, nullptr, nullptr);
        ASSERT_NE(peer, NO_PEER);
        const SocketChunk hello{"hello", 5};
        EXPECT_EQ(socketSend(s, &hello, 1, 2000), SocketResult::Done);
        char got[5] = {};
        size_t n = 0;
        for (size_t at = 0; at < sizeof got; at += static_cast<size_t>(n)) {
            long k = receiveFrom(peer, got + at, sizeof got - at);
            ASSERT_GT(k, 0);
            n = static_cast<size_t>(k);
        }
        EXPECT_EQ(std::string(got, sizeof got), "hello");
        closePeer(peer);
        socketClose(s);
    }
}

// Every address refused: Failed, naming each in turn.
TEST(SocketConnect, EveryAddressRefusedNamesEach) {
    const int first = closedPort(), second = closedPort();
    AddressList list({first, second});
    NativeSocket s = NO_SOCKET;
    std::string failure;
    EXPECT_EQ(socketConnectAny(list.get(), 10000, &s, &failure), SocketResult::Failed);
    const std::string a = "127.0.0.1:" + std::to_string(first) + ": ";
    const std::string b = "; 127.0.0.1:" + std::to_string(second) + ": ";
    EXPECT_EQ(failure.rfind(a, 0), 0u) << failure;
    EXPECT_NE(failure.find(b), std::string::npos) << failure;
}

TEST(SocketStream, TimeoutTexts) {
    EXPECT_EQ(timeoutText(60000), "60 s");
    EXPECT_EQ(timeoutText(1000), "1 s");
    EXPECT_EQ(timeoutText(500), "0.5 s");
}

#if defined(_WIN32)
// The child half of the test below: started with QUV_SOCKET_TEST_CHILD set,
// it only waits, holding whatever handles it inherited.
TEST(SocketInheritance, ChildThatWaits) {
    const char* wait = std::getenv("QUV_SOCKET_TEST_CHILD");
    if (wait == nullptr)
        GTEST_SKIP() << "the child of SocketInheritance.ChildDoesNotHoldTheConnection";
    Sleep(static_cast<DWORD>(std::atoi(wait)));
}

// A JVM starts its children inheriting every inheritable handle: one that
// holds the agent's socket would keep the connection open after the agent
// closed it (or the VM ended). The peer must see the end while the child
// still runs.
TEST(SocketInheritance, ChildDoesNotHoldTheConnection) {
    Loopback net;
    net.connect();
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(net.client), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    wchar_t exe[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    std::wstring command =
        L"\"" + std::wstring(exe) + L"\" --gtest_filter=SocketInheritance.ChildThatWaits";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    PROCESS_INFORMATION child{};
    SetEnvironmentVariableW(L"QUV_SOCKET_TEST_CHILD", L"8000");
    const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &si, &child);
    SetEnvironmentVariableW(L"QUV_SOCKET_TEST_CHILD", nullptr);
    CloseHandle(nul);
    ASSERT_TRUE(started);
    Sleep(1000);  // the child is up, with what it inherited
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    socketClose(net.client);
    net.client = NO_SOCKET;
    auto start = Clock::now();
    DWORD timeout = 3000;
    ::setsockopt(net.peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                 sizeof timeout);
    char b;
    EXPECT_EQ(receiveFrom(net.peer, &b, 1), 0) << "the connection is still open";
    EXPECT_LT(secondsSince(start), 2.5);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the child ended too soon to show anything";

    TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, 10000);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
}
#endif

}  // namespace
