#include "link/protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "base/output.h"
#include "base/settings.h"
#include "base/text.h"
#include "link/channel.h"
#include "protocol/big_endian.h"
#include "protocol/codec.h"

namespace {

// What the last operation on s, which failed, was doing: a time-out, or
// the connection lost.
LinkFailure linkFailure(const ServerChannel* s, const std::string& doing) {
    return {s->failure() == SocketResult::TimedOut ? LinkFault::TimedOut : LinkFault::Lost,
            linkFailureText(s, doing)};
}

// Reads one message off the stream through a decoder of the protocol's
// codec: it takes the bytes the decoder asks for and never reads past the
// message, in chunks that grow only with what arrives (a huge count claims
// no memory before its ids are there). A value that was never received is
// never used.
class MessageReader {
  public:
    enum class Status { Complete, Failed, Malformed };

    explicit MessageReader(ServerChannel* s) : s_(s) {}

    template <typename Decode>
    Status read(Decode&& decode) {
        buf_.clear();
        for (;;) {
            const quvproto::DecodeResult d = decode(buf_.data(), buf_.size());
            if (d.status == quvproto::Decoded::Complete) return Status::Complete;
            if (d.status == quvproto::Decoded::Malformed) return Status::Malformed;
            const size_t at = buf_.size();
            const size_t want = std::min(std::max(d.needed, at + 1) - at, kChunk);
            buf_.resize(at + want);
            s_->read(reinterpret_cast<char*>(buf_.data() + at), static_cast<std::streamsize>(want));
            buf_.resize(at + static_cast<size_t>(s_->gcount()));
            if (buf_.size() < at + want) return Status::Failed;
        }
    }

    // The message's bytes received so far.
    const std::vector<uint8_t>& bytes() const { return buf_; }

  private:
    static constexpr size_t kChunk = 65536;
    ServerChannel* s_;
    std::vector<uint8_t> buf_;
};

// A message that could not be sent because the server stopped taking bytes
// fails here; a connection lost while sending shows at the read of the
// answer that follows.
std::optional<LinkFailure> sendFailure(ServerChannel* s, const char* what) {
    if (!*s && s->failure() == SocketResult::TimedOut)
        return linkFailure(s, std::string("sending ") + what);
    return std::nullopt;
}

const char* yesNo(int value) { return value != 0 ? "Yes" : "No"; }

// A host id no instrumentation server sends: four bytes of text (an HTTP, SMTP
// or SSH greeting), or the magic number echoed back.
bool plainlyNotThisProtocol(int32_t hostId) {
    if (hostId == quvproto::kMagic) return true;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const int c = static_cast<int>((static_cast<uint32_t>(hostId) >> shift) & 0xFF);
        if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// The peer's first bytes, escaped: the host id and what else arrived with it,
// up to the first line end. Never waits for more.
std::string peerBytesText(ServerChannel* s, int32_t hostId) {
    constexpr size_t kShown = 48;
    std::string sent;
    for (int shift = 24; shift >= 0; shift -= 8)
        sent.push_back(static_cast<char>((static_cast<uint32_t>(hostId) >> shift) & 0xFF));
    std::streambuf* buf = s->rdbuf();
    while (sent.size() < kShown && sent.back() != '\n' && buf->in_avail() > 0)
        sent.push_back(static_cast<char>(buf->sbumpc()));
    const bool more = buf->in_avail() > 0;
    EscapeStyle style;
    style.quote = true;
    style.high = HighBytes::Escaped;
    const std::string text = escapeBytes(sent, style);
    return more ? text + "..." : text;
}

}  // namespace

std::string closedBeforeHandshakeText(const char* peer) {
    return std::string("The instrumentation server") + (peer != nullptr ? " at " : "") +
           (peer != nullptr ? peer : "") +
           " closed the connection before the handshake completed: it may be full, or may "
           "refuse this client.";
}

LinkResult<int32_t> performHandshake(ServerChannel* s, const char* clientName, const char* peer) {
    if (strlen(clientName) > quvproto::kMaxUtfLength) {
        return LinkFailure{LinkFault::NameTooLong,
                           "The client name is too long: it must be shorter than 65536 bytes."};
    }
    if (runSettings().propVerbose > 0) agent_printf("Sending client name: %s\n", clientName);
    // The magic number and the name leave in one flush.
    const quvproto::Bytes hello = quvproto::encodeHandshake(clientName);
    s->write(reinterpret_cast<const char*>(hello.data()),
             static_cast<std::streamsize>(hello.size()));
    s->flush();
    if (auto failed = sendFailure(s, "the handshake")) return *failed;
    MessageReader in(s);
    int32_t hostId = 0;
    if (in.read([&](const uint8_t* p, size_t n) { return quvproto::decodeHostId(p, n, hostId); }) !=
        MessageReader::Status::Complete) {
        // Closed before a byte of the answer: the server took the connection
        // and turned it down.
        if (in.bytes().empty() && s->failure() != SocketResult::TimedOut)
            return LinkFailure{LinkFault::Lost, closedBeforeHandshakeText(peer)};
        return linkFailure(s, "reading the host id");
    }
    if (plainlyNotThisProtocol(hostId)) {
        return LinkFailure{LinkFault::NotThisProtocol,
                           std::string(peer != nullptr ? peer : "The peer") +
                               " is not an instrumentation server (it sent \"" +
                               peerBytesText(s, hostId) + "\")"};
    }
    if (runSettings().propVerbose > 1)
        agent_printf("Assigned host id: %ld\n", static_cast<long>(hostId));
    agent_flush();
    return hostId;
}

bool hostIdFits(int32_t hostId, int32_t hostBits) {
    if (hostBits >= 32) return hostId >= 0;
    int64_t mask = (int64_t{1} << hostBits) - 1;
    return (static_cast<int64_t>(hostId) & mask) == hostId;
}

Configuration Configuration::of(const RunSettings& settings) {
    Configuration c;
    static_cast<ServerSwitches&>(c) = settings;
    c.workingSet = settings.cfgWorkingSet;
    c.structDbId = settings.cfgStructDbId;
    return c;
}

LinkResult<Configuration> readConfiguration(ServerChannel* s, int32_t hostId,
                                            const Configuration& before) {
    const char* const what = "the configuration block";
    Configuration c = before;
    MessageReader in(s);
    // A peer that keeps sending bytes never lets a wait time out: the block
    // as a whole is bounded, by its entries and by the link's time-out.
    const auto start = std::chrono::steady_clock::now();
    for (int entries = 0;; ++entries) {
        if (entries == MAX_CONFIG_ENTRIES) {
            return LinkFailure{LinkFault::NotThisProtocol,
                               "The instrumentation server sent " +
                                   std::to_string(MAX_CONFIG_ENTRIES) +
                                   " configuration entries without ending the block: it is not "
                                   "this protocol."};
        }
        if (s->timeoutMs() != NO_TIMEOUT &&
            std::chrono::steady_clock::now() - start > std::chrono::milliseconds(s->timeoutMs())) {
            return LinkFailure{LinkFault::TimedOut,
                               "Timed out after " + timeoutText(s->timeoutMs()) +
                                   " waiting for the instrumentation server while reading " + what +
                                   "."};
        }
        quvproto::ConfigEntry e;
        if (in.read([&](const uint8_t* p, size_t n) {
                return quvproto::decodeConfigEntry(p, n, e);
            }) != MessageReader::Status::Complete) {
            return linkFailure(s, std::string("reading ") + what);
        }
        switch (e.code) {
            case quvproto::kCfgSkipCoreClasses:
                c.cfgSkipCoreClasses = e.value;
                if (runSettings().propVerbose > 0)
                    agent_printf("Skipping core classes: %s\n", yesNo(c.cfgSkipCoreClasses));
                break;
            case quvproto::kCfgCaptureExceptions:
                c.cfgCaptureExceptions = e.value;
                if (runSettings().propVerbose > 0)
                    agent_printf("Capture exceptions: %s\n", yesNo(c.cfgCaptureExceptions));
                break;
            case quvproto::kCfgHostBits:
                c.cfgHostBits = e.value;
                if (runSettings().propVerbose > 0) agent_printf("Host bits: %d\n", c.cfgHostBits);
                break;
            case quvproto::kCfgWorkingSet:
                c.workingSet = e.text.c_str();  // a received NUL ends the string
                if (runSettings().propVerbose > 0)
                    agent_printf("Working set: %s\n", c.workingSet.c_str());
                break;
            case quvproto::kCfgStructDbId:
                c.structDbId = e.text.c_str();
                if (runSettings().propVerbose > 0)
                    agent_printf("Structure database id.: %s\n", c.structDbId.c_str());
                break;
            case quvproto::kCfgEnd:
                if (!hostIdFits(hostId, c.cfgHostBits))
                    return LinkFailure{LinkFault::HostIdOverflow, "Host id overflow.\n"};
                return c;
            default:
                break;  // unknown code: no value follows
        }
    }
}

LinkResult<bool> sendClassRequest(ServerChannel* s, const char* name, const unsigned char* data,
                                  int32_t length) {
    // Header: code, UTF name, length; the class bytes follow in the same write.
    quvproto::Bytes head;
    if (!quvproto::encodeClassRequestHeader(name, strlen(name), length, head)) return false;
    s->sendBlocks(reinterpret_cast<const char*>(head.data()), head.size(),
                  reinterpret_cast<const char*>(data),
                  length > 0 ? static_cast<size_t>(length) : 0);
    if (auto failed = sendFailure(s, "a class request")) return *failed;
    return true;
}

LinkResult<std::optional<ClassAnswer>> readClassReply(ServerChannel* s, ClassMemory& memory) {
    MessageReader in(s);
    quvproto::ClassReplyHead head;
    if (in.read([&](const uint8_t* p, size_t n) {
            return quvproto::decodeClassReplyHead(p, n, head);
        }) != MessageReader::Status::Complete) {
        return linkFailure(s, in.bytes().size() < 4 ? "reading the length of a class reply"
                                                    : "reading the error text of a class reply");
    }
    const int32_t length = head.length;
    if (length == quvproto::kReplyError)
        return LinkFailure{LinkFault::ServerError, head.errorText.c_str()};
    // Below -1: unchanged, and the server asks that the answer not be cached.
    if (length < -1) return std::optional<ClassAnswer>(ClassAnswer::unchangedUncached());
    if (length == 0) return std::optional<ClassAnswer>(ClassAnswer::unchanged());

    // Given back unless the whole reply arrives.
    struct Bytes {
        ClassMemory& memory;
        unsigned char* data;
        ~Bytes() {
            if (data != nullptr) memory.release(data);
        }
    } bytes{memory, memory.allocate(length)};
    const size_t size = static_cast<size_t>(length);
    bool received = bytes.data != nullptr
                        ? s->receiveBlock(reinterpret_cast<char*>(bytes.data), size)
                        : skipBlock(s, size);
    if (!received) {
        const char* const doing = "reading the class bytes of a class reply";
        if (s->failure() == SocketResult::TimedOut) return linkFailure(s, doing);
        // Said like the other lost-connection lines, with the read's own reason.
        const int reason = s->failure() == SocketResult::Closed || errno == 0 ? ECONNRESET : errno;
        std::string text = linkFailureText(s, doing);
        text.pop_back();  // its final '.'
        return LinkFailure{LinkFault::Lost, text + " (fread: " + strerror(reason) + ")."};
    }

    std::vector<int32_t> ids;
    switch (in.read([&](const uint8_t* p, size_t n) {
        return quvproto::decodeMethodIds(p, n, SIZE_MAX, ids);
    })) {
        case MessageReader::Status::Complete:
            break;
        case MessageReader::Status::Malformed: {
            // Negative, or (in a 32-bit process) more ids than memory can hold.
            const int32_t count = quvproto::getI32(in.bytes().data());
            return LinkFailure{LinkFault::OutOfStep,
                               count < 0 ? "The instrumentation server sent a negative method "
                                           "count (" +
                                               std::to_string(count) + ")."
                                         : "The instrumentation server sent a method count too "
                                           "large for this process (" +
                                               std::to_string(count) + ")."};
        }
        case MessageReader::Status::Failed:
            return linkFailure(s, in.bytes().size() < 4
                                      ? "reading the method count of a class reply"
                                      : "reading the method identifiers of a class reply");
    }
    if (bytes.data == nullptr) return std::optional<ClassAnswer>();  // dropped: the class stays
    return std::optional<ClassAnswer>(ClassAnswer::instrumented(
        memory, std::exchange(bytes.data, nullptr), length, std::move(ids)));
}

void sendFlush(ServerChannel* s) {
    // Nothing is read back: a server that has gone, or stopped reading, costs
    // at most the time-out and never the program's own exit status.
    s->put(static_cast<char>(quvproto::kMsgFlush));
    s->flush();
}
