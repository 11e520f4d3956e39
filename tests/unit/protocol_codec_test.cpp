// The protocol library's encoders and decoders against hand-written bytes,
// and its decoders on every cut of a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/codec.h"

namespace {

using quvproto::Bytes;
using quvproto::Decoded;

// Both sides are complete byte strings, so a wrong length field fails as surely as a wrong
// payload.
struct EncodeCase {
    const char* what;
    Bytes encoded;
    Bytes expected;
};

TEST(ProtocolCodec, EncodersWriteTheHandWrittenBytes) {
    // Numbers go out high byte first: strings carry a two-byte length, class bytes and id counts a
    // four-byte one, and -2 becomes FF FF FF FE. The first four bytes of a class reply tell its
    // kind: 0 is unchanged, a positive number is the length of the replacement, and -1 is an error
    // whose text follows.
    const EncodeCase cases[] = {
        {"handshake",
         quvproto::encodeHandshake("no-name"),
         {0x03, 0xA7, 0x1B, 0xE0, 0x00, 0x07, 'n', 'o', '-', 'n', 'a', 'm', 'e'}},
        {"empty client name", quvproto::encodeHandshake(""), {0x03, 0xA7, 0x1B, 0xE0, 0x00, 0x00}},
        {"host id -1", quvproto::encodeHostId(-1), {0xFF, 0xFF, 0xFF, 0xFF}},
        {"configuration block",
         quvproto::ConfigBlock()
             .skipCore(1)
             .captureExceptions(2)
             .hostBits(8)
             .workingSet("w")
             .structDbId("db")
             .code(82)
             .end()
             .bytes(),
         {81, 1, 83, 2, 84, 8, 85, 0, 1, 'w', 86, 0, 2, 'd', 'b', 82, 90}},
        {"class request",
         quvproto::encodeClassRequest("a/B", {0xCA, 0xFE}),
         {50, 0x00, 0x03, 'a', '/', 'B', 0x00, 0x00, 0x00, 0x02, 0xCA, 0xFE}},
        {"unchanged reply", quvproto::encodeUnchangedReply(), {0, 0, 0, 0}},
        {"replacement reply",
         quvproto::encodeReplacementReply({0x11, 0x22, 0x33}, {7, -2}),
         {0, 0, 0, 3, 0x11, 0x22, 0x33, 0, 0, 0, 2, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"error reply", quvproto::encodeErrorReply("no"), {0xFF, 0xFF, 0xFF, 0xFF, 0, 2, 'n', 'o'}},
        {"flush", quvproto::encodeFlush(), {99}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.what;
}

TEST(ProtocolCodec, OverlongStringsAreNotFramed) {
    Bytes out{1, 2};
    // One byte more than a two-byte length can state; 65535 is the longest name that fits.
    std::string name(65536, 'x');
    EXPECT_FALSE(quvproto::encodeClassRequestHeader(name.data(), name.size(), 0, out));
    // A refused name leaves the buffer as it was.
    EXPECT_EQ(out, (Bytes{1, 2}));
    EXPECT_TRUE(quvproto::encodeClassRequestHeader(name.data(), 65535, 0, out));
    // One byte of code, two of name length, the name and four of class length make 65542. The two
    // bytes that were in the buffer are not among them, so a header replaces its content instead
    // of being appended.
    EXPECT_EQ(out.size(), 1u + 2 + 65535 + 4);
    EXPECT_THROW(quvproto::encodeHandshake(name), std::length_error);
}

// Every proper prefix of a message needs more bytes; the whole is complete
// and consumes exactly its own bytes, whatever follows.
template <typename Decode>
void checkCuts(const Bytes& message, Decode decode) {
    for (size_t n = 0; n < message.size(); ++n) {
        // The pointer is to the whole message and only n says where the input ends, so a decoder
        // that reads too far would find real bytes and give itself away by its status.
        const auto r = decode(message.data(), n);
        EXPECT_EQ(r.status, Decoded::NeedMore) << "prefix of " << n;
        // The hint asks for more, and never for bytes past the message.
        EXPECT_GT(r.needed, n) << "prefix of " << n;
        EXPECT_LE(r.needed, message.size()) << "prefix of " << n;
    }
    Bytes more = message;
    // 0x5A is 90, the end code of a configuration block, so after a configuration entry it could
    // be taken for the next one; the decoder still has to stop at its own last byte.
    more.push_back(0x5A);
    auto r = decode(more.data(), more.size());
    // A failure here leaves only this helper; the calling test goes on with its own checks.
    ASSERT_EQ(r.status, Decoded::Complete) << r.why;
    EXPECT_EQ(r.consumed, message.size());
}

TEST(ProtocolCodec, DecodersWaitForEveryByteAndTakeNoMore) {
    // The decoders fill these objects by reference, and the last call in checkCuts is the one with
    // the complete message, so the values checked afterwards come from that.
    quvproto::Handshake h;
    checkCuts({0x03, 0xA7, 0x1B, 0xE0, 0x00, 0x02, 'h', 'i'},
              [&](const uint8_t* p, size_t n) { return quvproto::decodeHandshake(p, n, h, true); });
    EXPECT_EQ(h.magic, quvproto::kMagic);
    EXPECT_EQ(h.clientName, "hi");

    quvproto::ClientMessage m;
    // Only the header is decoded: 1 byte of code, 2 of name length, 1 of name and 4 of class
    // length make 8. The 256 class bytes it announces are not there and are not waited for.
    checkCuts({50, 0x00, 0x01, 'C', 0x00, 0x00, 0x01, 0x00}, [&](const uint8_t* p, size_t n) {
        return quvproto::decodeClientMessageHeader(p, n, 1 << 20, m);
    });
    EXPECT_EQ(m.name, "C");
    EXPECT_EQ(m.length, 256);
    EXPECT_EQ(m.headerSize, 8u);

    quvproto::ClassReplyMessage reply;
    checkCuts({0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 1, 0x80, 0, 0, 0}, [&](const uint8_t* p, size_t n) {
        return quvproto::decodeClassReply(p, n, 1 << 20, reply);
    });
    EXPECT_EQ(reply.classBytes, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(reply.ids, (std::vector<int32_t>{INT32_MIN}));

    // The same reply object is used again, now for an error: the length -1 is followed by a text
    // and no ids.
    checkCuts({0xFF, 0xFF, 0xFF, 0xFF, 0, 1, '!'}, [&](const uint8_t* p, size_t n) {
        return quvproto::decodeClassReply(p, n, 1 << 20, reply);
    });
    EXPECT_EQ(reply.errorText, "!");

    quvproto::ConfigEntry e;
    checkCuts({85, 0, 2, 'w', 's'},
              [&](const uint8_t* p, size_t n) { return quvproto::decodeConfigEntry(p, n, e); });
    EXPECT_EQ(e.text, "ws");

    std::vector<int32_t> ids;
    checkCuts({0, 0, 0, 2, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xF9}, [&](const uint8_t* p, size_t n) {
        return quvproto::decodeMethodIds(p, n, 1 << 20, ids);
    });
    EXPECT_EQ(ids, (std::vector<int32_t>{5, -7}));
}

TEST(ProtocolCodec, ConfigEntriesOfEveryKind) {
    // Known codes take their value; unknown ones and the end take nothing.
    const Bytes block{81, 2, 87, 84, 16, 86, 0, 1, 'd', 90};
    std::vector<quvproto::ConfigEntry> seen;
    size_t at = 0;
    // Each step moves on by what the last entry consumed: 2, 1, 2, 4 and 1 bytes make up the ten
    // of the block.
    while (at < block.size()) {
        quvproto::ConfigEntry e;
        auto r = quvproto::decodeConfigEntry(block.data() + at, block.size() - at, e);
        // Has to stop the test, since an incomplete result that consumed nothing would keep the
        // loop at the same place for good.
        ASSERT_TRUE(r.complete());
        at += r.consumed;
        seen.push_back(e);
    }
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].value, 2);
    EXPECT_EQ(seen[1].code, 87);
    EXPECT_EQ(seen[2].value, 16);
    EXPECT_EQ(seen[3].text, "d");
    EXPECT_EQ(seen[4].code, quvproto::kCfgEnd);
}

TEST(ProtocolCodec, MalformedInputSaysWhy) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* why;
    };
    // The last length, 0x00100001, is 1048577, one past the limit of 1 << 20 passed below. Code 51
    // is refused from a single byte, without waiting for a name.
    const Case cases[] = {
        {"unknown message code", {51}, "unexpected message code 51"},
        {"negative class length", {50, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE}, "length -2"},
        {"class length past the limit", {50, 0, 0, 0x00, 0x10, 0x00, 0x01}, "length 1048577"},
    };
    for (const auto& c : cases) {
        quvproto::ClientMessage m;
        auto r = quvproto::decodeClientMessageHeader(c.bytes.data(), c.bytes.size(), 1 << 20, m);
        EXPECT_EQ(r.status, Decoded::Malformed) << c.what;
        EXPECT_NE(r.why.find(c.why), std::string::npos) << c.what << ": " << r.why;
    }
    quvproto::Handshake h;
    Bytes wrong{0x01, 0x02, 0x03, 0x04};
    auto r = quvproto::decodeHandshake(wrong.data(), wrong.size(), h, true);
    EXPECT_EQ(r.status, Decoded::Malformed);
    EXPECT_EQ(r.why, "bad magic 0x01020304");
    // The number that was read is stored even though the handshake is refused.
    EXPECT_EQ(h.magic, 0x01020304);
    // With false as the last argument a wrong magic is no error, so the same four bytes are just
    // the start of a handshake whose name is still to come.
    EXPECT_EQ(quvproto::decodeHandshake(wrong.data(), wrong.size(), h, false).status,
              Decoded::NeedMore);

    quvproto::ClassReplyMessage reply;
    // One class byte, then an id count of -1. The -1 that marks an error counts only in the first
    // length.
    Bytes negativeCount{0, 0, 0, 1, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(quvproto::decodeClassReply(negativeCount.data(), negativeCount.size(), 1 << 20, reply)
                  .status,
              Decoded::Malformed);
    // 2147483647 is over the limit, so the reply is refused on its length alone instead of asking
    // for that many bytes.
    Bytes huge{0x7F, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(quvproto::decodeClassReply(huge.data(), huge.size(), 1 << 20, reply).status,
              Decoded::Malformed);
}

}  // namespace
