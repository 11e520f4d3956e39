// Fuzzes the protocol library's decoders: the input's first byte picks the
// message, the rest is what arrived. A decoder must need more bytes on every
// cut of a message it decodes whole, take no byte past the message, and give
// back a message whose encoding is the bytes it took.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/codec.h"

namespace {

using quvproto::Bytes;
using quvproto::Decoded;

// Each input drives one decoder, picked by its first byte. For handshakes and class replies, check
// decodes the bytes, decodes them again one byte short, then compares the encoding with the bytes
// taken. Its two callbacks share a captured message that decode fills and encode reads. Since
// encode runs after the shortened decode, that attempt must not disturb the fields either. Request
// headers and configuration entries have their own checks in the switch, and a broken rule traps.
template <typename Decode, typename Encode>
void check(const uint8_t* p, size_t n, Decode decode, Encode encode) {
    quvproto::DecodeResult r = decode(p, n);
    if (r.status != Decoded::Complete) return;
    if (r.consumed == 0 || r.consumed > n) __builtin_trap();
    if (decode(p, r.consumed - 1).status == Decoded::Complete) __builtin_trap();
    if (encode() != Bytes(p, p + r.consumed)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* p = data + 1;
    const size_t n = size - 1;
    // Any byte value is a valid choice: 0, 4 and 8 all select the handshake, so no input is wasted
    // on an unknown selector.
    switch (data[0] % 4) {
        case 0: {
            quvproto::Handshake h;
            check(
                p, n,
                [&](const uint8_t* q, size_t k) {
                    return quvproto::decodeHandshake(q, k, h, false);
                },
                [&] { return quvproto::Writer().i32(h.magic).utf(h.clientName).take(); });
            break;
        }
        case 1: {
            quvproto::ClientMessage m;
            // This decodes the header alone, without the class bytes after it, so the encoding is
            // compared with the header and headerSize must equal the bytes taken.
            quvproto::DecodeResult r = quvproto::decodeClientMessageHeader(p, n, 1 << 20, m);
            if (r.status == Decoded::Complete && m.code == quvproto::kMsgInstrumentClass) {
                Bytes header;
                if (!quvproto::encodeClassRequestHeader(m.name.data(), m.name.size(), m.length,
                                                        header) ||
                    header != Bytes(p, p + r.consumed) || m.headerSize != r.consumed)
                    __builtin_trap();
            }
            // A flush message is its code byte and nothing more.
            if (r.status == Decoded::Complete && m.code == quvproto::kMsgFlush && r.consumed != 1)
                __builtin_trap();
            break;
        }
        case 2: {
            quvproto::ClassReplyMessage m;
            check(
                p, n,
                [&](const uint8_t* q, size_t k) {
                    return quvproto::decodeClassReply(q, k, 1 << 20, m);
                },
                [&] {
                    // The length field decides the form of the reply: an error carries text, a
                    // positive length carries class bytes and ids, and any other value is the
                    // whole message by itself.
                    if (m.length == quvproto::kReplyError)
                        return quvproto::encodeErrorReply(m.errorText);
                    if (m.length > 0) return quvproto::encodeReplacementReply(m.classBytes, m.ids);
                    return quvproto::Writer().i32(m.length).take();
                });
            break;
        }
        default: {
            // A configuration block, entry after entry.
            size_t at = 0;
            while (at < n) {
                quvproto::ConfigEntry e;
                quvproto::DecodeResult r = quvproto::decodeConfigEntry(p + at, n - at, e);
                if (r.status != Decoded::Complete) break;
                // An entry that took no bytes would leave at unchanged and the loop would never
                // end.
                if (r.consumed == 0) __builtin_trap();
                at += r.consumed;
            }
            // An entry claiming more than the remaining bytes ends the loop with at past n, which
            // is caught here.
            if (at > n) __builtin_trap();
            break;
        }
    }
    return 0;
}
