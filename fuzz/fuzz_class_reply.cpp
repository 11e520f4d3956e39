// Fuzzes the reply to a class request, read as the class load hook reads it:
// once from a string stream and once through the socket stream, the bytes
// sent by a peer over a socket pair. Both readings must agree, and with the
// protocol library's decoder wherever the agent took a new class. A fatal exit
// (an error reply, a cut-off reply) is caught; a crash, a leak or a hang is
// a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/settings.h"
#include "link/protocol.h"
#include "link/socket_stream.h"
#include "platform/socket.h"
#include "protocol/codec.h"

namespace {

struct FatalExit : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void throwFatal(const std::string& message) { throw FatalExit(message); }

// Class bytes land in memory the reader owns, as with the VM's Allocate;
// large lengths are refused like a failed allocation, so the reply is dropped.
struct Buffers {
    std::vector<std::vector<unsigned char>> given;
};

unsigned char* allocate(void* context, int32_t size) {
    if (size > (1 << 20)) return nullptr;
    auto* buffers = static_cast<Buffers*>(context);
    buffers->given.emplace_back(static_cast<size_t>(size));
    return buffers->given.back().data();
}

struct Outcome {
    bool fatal = false;
    std::string message;
    int32_t length = 0;
    std::vector<unsigned char> classBytes;
    std::vector<int32_t> ids;

    bool operator==(const Outcome& o) const {
        return fatal == o.fatal && length == o.length && classBytes == o.classBytes && ids == o.ids;
    }
};

Outcome readReply(std::iostream* s) {
    Outcome out;
    Buffers buffers;
    try {
        ClassReply r = readClassReply(s, &allocate, &buffers);
        out.length = r.length;
        if (r.replaced()) out.classBytes.assign(r.classData, r.classData + r.length);
        if (r.ids != nullptr) out.ids.assign(r.ids, r.ids + r.count);
        delete[] r.ids;
    } catch (const FatalExit& e) {
        out.fatal = true;
        out.message = e.what();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setFatalHookForTests(&throwFatal);
    propVerbose = 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    std::stringstream text(bytes, std::ios::in | std::ios::out | std::ios::binary);
    Outcome fromStream = readReply(&text);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    // The peer sends everything in a few pieces, then closes its end.
    std::thread peer([&] {
        size_t at = 0, piece = 1;
        while (at < bytes.size()) {
            size_t n = std::min(piece, bytes.size() - at);
            if (::send(pair[1], bytes.data() + at, n, MSG_NOSIGNAL) <= 0) break;
            at += n;
            piece = piece * 3 + 1;
        }
        ::shutdown(pair[1], SHUT_WR);
    });
    if (!socketPrepare(pair[0])) __builtin_trap();
    Outcome fromSocket;
    {
        SocketStream socket(pair[0], 10000);
        fromSocket = readReply(&socket);
    }
    ::close(pair[0]);  // unblocks a peer still sending
    peer.join();
    ::close(pair[1]);
    if (!(fromStream == fromSocket)) __builtin_trap();
    if (!fromStream.fatal && fromStream.length > 0 && fromStream.length <= (1 << 20)) {
        quvproto::ClassReplyMessage m;
        if (!quvproto::decodeClassReply(data, size, 1 << 20, m).complete()) __builtin_trap();
        if (m.classBytes != fromStream.classBytes || m.ids != fromStream.ids) __builtin_trap();
    }
    return 0;
}
