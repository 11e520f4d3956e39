// One class exchange over loopback, as the class load hook makes it: the
// agent's request and reply code on a TCP stream against the test server.
// Prints the round-trip cost per class for a few class sizes and reply kinds.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/settings.h"
#include "link/block_io.h"
#include "link/protocol.h"
#include "test_server.h"

namespace {

unsigned char* allocate(void* context, int32_t size) {
    auto* buffer = static_cast<std::vector<unsigned char>*>(context);
    buffer->resize(static_cast<size_t>(size));
    return buffer->data();
}

double perExchangeMicros(quvtest::TestServer& server, const char* name, size_t classSize,
                         int rounds) {
    boost::asio::ip::tcp::iostream stream("127.0.0.1", std::to_string(server.port()));
    setNoDelay(&stream);
    performHandshake(&stream, "bench");
    readConfiguration(&stream);

    std::vector<unsigned char> classFile(classSize, 0xAB);
    std::vector<unsigned char> reply;
    auto once = [&] {
        sendClassRequest(&stream, name, classFile.data(), static_cast<int32_t>(classFile.size()));
        ClassReply r = readClassReply(&stream, &allocate, &reply);
        delete[] r.ids;
    };
    for (int i = 0; i < rounds / 10; ++i) once();  // warm-up
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) once();
    std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / rounds;
}

}  // namespace

int main() {
    propVerbose = 0;
    quvtest::TestServer server;
    server.setRecordRaw(false);
    server.setPolicy("bench/Replaced",
                     quvtest::ReplyPolicy::replace(quvtest::Bytes(2048, 0xCD), {1, 2, 3}));
    const int rounds = 2000;
    printf("class exchange over loopback, %d rounds each (agent's link code, test server)\n",
           rounds);
    printf("%-28s %10s %14s\n", "reply", "class bytes", "us per class");
    for (size_t size : {512u, 2048u, 16384u, 131072u}) {
        printf("%-28s %10zu %14.1f\n", "unchanged (L = 0)", size,
               perExchangeMicros(server, "bench/Unchanged", size, rounds));
    }
    printf("%-28s %10u %14.1f\n", "replaced (2 KiB, 3 ids)", 2048u,
           perExchangeMicros(server, "bench/Replaced", 2048, rounds));
    return 0;
}
