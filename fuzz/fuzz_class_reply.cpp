// Fuzzes the reply to a class request, read as the class load hook reads it:
// once from a string stream and once through the socket stream, the bytes
// sent by a peer over a socket pair. Both readings must agree, and with the
// protocol library's decoder wherever the agent took a new class. A failure
// (an error reply, a cut-off reply) is a value; a crash, a leak or a hang is
// a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "duplex_stream.h"
#include "link/protocol.h"
#include "link/socket_stream.h"
#include "platform/socket.h"
#include "protocol/codec.h"

namespace {

// Class bytes on the heap, as with the VM's Allocate; large lengths are
// refused like a failed allocation, so the reply is dropped.
class Memory final : public ClassMemory {
  public:
    unsigned char* allocate(int32_t size) override {
        return size > (1 << 20) ? nullptr : HeapClassMemory::instance().allocate(size);
    }
    void release(unsigned char* bytes) override { HeapClassMemory::instance().release(bytes); }
};

struct Outcome {
    bool fatal = false;
    std::string message;
    bool answered = false;
    int32_t length = 0;
    std::vector<unsigned char> classBytes;
    std::vector<int32_t> ids;

    bool operator==(const Outcome& o) const {
        return fatal == o.fatal && answered == o.answered && length == o.length &&
               classBytes == o.classBytes && ids == o.ids;
    }
};

Outcome readReply(ServerChannel* s) {
    Outcome out;
    Memory memory;
    LinkResult<std::optional<ClassAnswer>> reply = readClassReply(s, memory);
    if (!reply.ok()) {
        out.fatal = true;
        out.message = reply.failure().text;
        return out;
    }
    std::optional<ClassAnswer>& r = reply.value();
    out.answered = r.has_value();
    if (r && r->isInstrumented()) {
        out.length = r->length();
        out.classBytes.assign(r->bytes(), r->bytes() + r->length());
        out.ids = r->ids();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startSettings().propVerbose = 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    DuplexStream text(bytes);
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
