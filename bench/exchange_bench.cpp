// One class exchange over loopback, as the class load hook makes it: the
// agent's request and reply code on a TCP stream against the benchmarks' server.
// Prints the round-trip cost per class for a few class sizes and reply kinds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "bench_server.h"
#include "link/protocol.h"
#include "link/socket_stream.h"

namespace {

// One buffer, reused for every reply.
class ReplyBuffer final : public ClassMemory {
  public:
    unsigned char* allocate(int32_t size) override {
        buffer_.resize(static_cast<size_t>(size));
        return buffer_.data();
    }
    void release(unsigned char*) override {}

  private:
    std::vector<unsigned char> buffer_;
};

double perExchangeMicros(bench::BenchServer& server, const char* name, size_t classSize,
                         int rounds) {
    NativeSocket socket = NO_SOCKET;
    if (socketConnect("127.0.0.1", std::to_string(server.port()).c_str(), 60000, &socket) !=
        SocketResult::Done)
        return -1;
    SocketStream stream(socket, 60000);
    performHandshake(&stream, "bench");
    readConfiguration(&stream, 0);

    std::vector<unsigned char> classFile(classSize, 0xAB);
    ReplyBuffer reply;
    auto once = [&] {
        sendClassRequest(&stream, name, classFile.data(), static_cast<int32_t>(classFile.size()));
        readClassReply(&stream, reply);
    };
    for (int i = 0; i < rounds / 10; ++i) once();  // warm-up
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) once();
    std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    socketClose(socket);
    return elapsed.count() / rounds;
}

// The same exchange with nothing but blocking socket calls: one send of the
// whole request, then receives until the reply is complete. The floor the
// link code is measured against.
bool recvExact(int fd, unsigned char* out, size_t n) {
    while (n > 0) {
        ssize_t k = ::recv(fd, out, n, 0);
        if (k <= 0) return false;
        out += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

int32_t int32At(const unsigned char* p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                (uint32_t{p[2]} << 8) | p[3]);
}

double rawExchangeMicros(bench::BenchServer& server, const std::string& name, size_t classSize,
                         int rounds) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    bench::Bytes hello = quvproto::encodeHandshake("raw");
    ::send(fd, hello.data(), hello.size(), 0);
    unsigned char head[5];
    recvExact(fd, head, 5);  // host id and the end of the configuration block

    bench::Bytes request = quvproto::encodeClassRequest(name, bench::Bytes(classSize, 0xAB));
    std::vector<unsigned char> reply(1 << 20);
    auto once = [&] {
        ::send(fd, request.data(), request.size(), 0);
        recvExact(fd, reply.data(), 4);
        int32_t length = int32At(reply.data());
        if (length <= 0) return;
        recvExact(fd, reply.data(), static_cast<size_t>(length) + 4);
        int32_t count = int32At(reply.data() + length);
        recvExact(fd, reply.data(), static_cast<size_t>(count) * 4);
    };
    for (int i = 0; i < rounds / 10; ++i) once();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) once();
    std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    ::close(fd);
    return elapsed.count() / rounds;
}

}  // namespace

int main() {
    propVerbose = 0;
    bench::BenchServer server;
    server.replace("bench/Replaced", bench::Bytes(2048, 0xCD), {1, 2, 3});
    const int rounds = 2000;
    printf("class exchange over loopback, %d rounds each (agent's link code, bench server)\n",
           rounds);
    printf("%-28s %10s %14s %14s %8s\n", "reply", "class bytes", "us per class", "raw socket us",
           "ratio");
    struct Row {
        const char* label;
        const char* name;
        size_t size;
    } rows[] = {
        {"unchanged (L = 0)", "bench/Unchanged", 512},
        {"unchanged (L = 0)", "bench/Unchanged", 2048},
        {"unchanged (L = 0)", "bench/Unchanged", 16384},
        {"unchanged (L = 0)", "bench/Unchanged", 131072},
        {"replaced (2 KiB, 3 ids)", "bench/Replaced", 2048},
    };
    for (const Row& row : rows) {
        // Alternate the two a few times and keep the best of each, so that a
        // noisy neighbour does not decide the ratio.
        double agent = 1e300, raw = 1e300;
        for (int pass = 0; pass < 3; ++pass) {
            agent = std::min(agent, perExchangeMicros(server, row.name, row.size, rounds));
            raw = std::min(raw, rawExchangeMicros(server, row.name, row.size, rounds));
        }
        printf("%-28s %10zu %14.1f %14.1f %8.3f\n", row.label, row.size, agent, raw, agent / raw);
    }
    return 0;
}
