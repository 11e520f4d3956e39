// Tests for the MD5 digest in cache/md5.h.
#include "cache/md5.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The array reference keeps the length in the type, so only a full digest can be passed. The
// buffer must have room for the 32 digits and the NUL, since the returned string is built by
// reading up to that NUL.
std::string hex(const unsigned char (&sig)[MD5_SIZE]) {
    char text[MD5_STRING_SIZE];
    md5_sig_to_string(sig, text, sizeof(text));
    return text;
}

// md5_buffer takes its length as unsigned int, so data of 4 GiB or more would be cut short by the
// cast. Longer streams go through md5_process in pieces.
std::string digest_of(const void* data, size_t len) {
    unsigned char sig[MD5_SIZE];
    md5_buffer(data, static_cast<unsigned int>(len), sig);
    return hex(sig);
}

std::string digest_of(const std::string& s) { return digest_of(s.data(), s.size()); }

// Feeds data in pieces of the given sizes (which must add up to data.size()).
std::string digest_in_pieces(const std::vector<unsigned char>& data,
                             const std::vector<size_t>& pieces) {
    // The context must be initialised first, then fed in order, then finished once to yield the
    // digest.
    md5_t ctx;
    md5_init(&ctx);
    size_t off = 0;
    for (size_t n : pieces) {
        md5_process(&ctx, data.data() + off, static_cast<unsigned int>(n));
        off += n;
    }
    // Catches a case whose pieces do not add up. It is an EXPECT because the ASSERT macros return
    // without a value and cannot be used in a function that returns a string.
    EXPECT_EQ(off, data.size());
    unsigned char sig[MD5_SIZE];
    md5_finish(&ctx, sig);
    return hex(sig);
}

// Repeatable test bytes: each index is multiplied by a large odd constant and bits 24 to 31 are
// kept. Index 0 gives 0x00, 1 gives 0x9e and 2 gives 0x3c, so neighbouring bytes differ and
// misplaced input changes the digest.
std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
    return v;
}

struct TextCase {
    const char* input;
    const char* digest;
};

TEST(Md5, Rfc1321Suite) {
    const TextCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest_of(c.input), c.digest) << "input \"" << c.input << "\"";
    }
}

// Lengths around the points where the padding and length field spill into a second block.
TEST(Md5, PaddingBoundaries) {
    struct Case {
        size_t len;
        const char* digest;
    };
    // MD5 appends one 0x80 byte, zeros and an 8-byte length. 55 + 1 + 8 = 64 just fills a block,
    // while 56 bytes need a second one. 119 and 120 are the same edge one block later.
    const Case cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},  {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},  {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
        {120, "5f61c0ccad4cac44c75ff505e1f1e537"}, {127, "020406e1d05cdc2aa287641f7ae2cc39"},
        {128, "e510683b3f5ffe4093d021808bc6ff70"}, {129, "b325dc1c6f5e7a2b7cf465b9feab7948"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest_of(std::string(c.len, 'a')), c.digest) << c.len << " x 'a'";
    }
}

TEST(Md5, ReadsInputAtAnyAlignment) {
    const std::vector<unsigned char> data = pattern(1000);
    const std::string expected = digest_of(data.data(), data.size());
    // Eight spare bytes leave room for the largest shift, 7. Offsets 1 to 7 cover the ways a
    // pointer can miss an 8-byte boundary relative to the start of the buffer.
    std::vector<unsigned char> shifted(data.size() + 8);
    for (size_t offset = 1; offset < 8; ++offset) {
        std::memcpy(shifted.data() + offset, data.data(), data.size());
        EXPECT_EQ(digest_of(shifted.data() + offset, data.size()), expected) << "offset " << offset;
    }
}

TEST(Md5, DigestDependsOnlyOnConcatenatedInput) {
    struct Case {
        const char* name;
        size_t total;
        std::vector<size_t> pieces;
    };
    // The pieces of a case must add up to its total. They make input end just before, on and just
    // after a 64-byte block edge, and put empty calls where data is waiting in the buffer.
    const Case cases[] = {
        {"64+64", 128, {64, 64}},
        {"63+65", 128, {63, 65}},
        {"65+63", 128, {65, 63}},
        {"64+0+64", 128, {64, 0, 64}},
        {"zero-length calls around", 200, {0, 10, 0, 0, 118, 0, 72, 0}},
        {"fills buffer to exactly 128", 300, {10, 118, 172}},
        {"block held back then topped up", 1000, {64, 1, 63, 128, 744}},
        {"small then large", 1000, {1, 999}},
        {"large then small", 1000, {999, 1}},
        {"around 56", 1000, {55, 1, 56, 888}},
    };
    for (const auto& c : cases) {
        const std::vector<unsigned char> data = pattern(c.total);
        EXPECT_EQ(digest_in_pieces(data, c.pieces), digest_of(data.data(), data.size())) << c.name;
    }
}

TEST(Md5, ByteAtATimeAndRandomSplitsMatchOneCall) {
    const std::vector<unsigned char> data = pattern(1031);
    const std::string expected = digest_of(data.data(), data.size());

    EXPECT_EQ(digest_in_pieces(data, std::vector<size_t>(data.size(), 1)), expected);

    // The fixed seed makes a failing round come up again on the next run with the same standard
    // library.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<size_t> piece(0, 200);
    for (int round = 0; round < 200; ++round) {
        std::vector<size_t> pieces;
        size_t left = data.size();
        while (left > 0) {
            // Zero is a possible draw, so empty pieces occur too; they leave the remainder as it
            // is and the loop draws again. The minimum trims the last piece so that the sizes add
            // up to 1031.
            const size_t n = std::min(piece(rng), left);
            pieces.push_back(n);
            left -= n;
        }
        ASSERT_EQ(digest_in_pieces(data, pieces), expected) << "round " << round;
    }
}

// Whole blocks are transformed (and counted) as they arrive, but a last full block stays
// buffered until more input or md5_finish comes.
TEST(Md5, BuffersAtMostOneBlockBetweenCalls) {
    struct Case {
        std::vector<unsigned int> pieces;
        uint32_t total;
        uint32_t buffered;
    };
    // Transformed plus buffered bytes equal the bytes fed. One call with 128 bytes transforms 64
    // and holds 64 back, but a buffer topped up to 128 by a second call is emptied, as {64, 64}
    // and {10, 118} show. {10, 200} is 210 bytes: three blocks, 192, and 18 left over. An empty
    // call releases nothing.
    const Case cases[] = {
        {{1}, 0, 1},         {{64}, 0, 64},        {{65}, 64, 1},     {{128}, 64, 64},
        {{129}, 128, 1},     {{64, 64}, 128, 0},   {{10, 54}, 0, 64}, {{10, 55}, 64, 1},
        {{10, 118}, 128, 0}, {{10, 200}, 192, 18}, {{64, 0}, 0, 64},
    };
    const std::vector<unsigned char> data = pattern(512);
    for (const auto& c : cases) {
        md5_t ctx;
        md5_init(&ctx);
        size_t off = 0;
        for (unsigned int n : c.pieces) {
            md5_process(&ctx, data.data() + off, n);
            off += n;
        }
        EXPECT_EQ(ctx.md5_total[0], c.total) << ::testing::PrintToString(c.pieces);
        EXPECT_EQ(ctx.md5_total[1], 0u);
        EXPECT_EQ(ctx.md5_buf_len, c.buffered) << ::testing::PrintToString(c.pieces);
    }
}

// 4 GiB + 1000 bytes of a 1 MiB pattern: the byte count carries into the high word. At the
// 640 MiB mark a copy of the context is finished too: there the bit count needs the top bits
// of the low byte-count word. Expected digests from md5sum over the same streams.
TEST(Md5, CountsPastFourGiB) {
    const std::vector<unsigned char> chunk = pattern(size_t{1} << 20);
    md5_t ctx;
    md5_init(&ctx);
    for (int i = 1; i <= 4096; ++i) {
        md5_process(&ctx, chunk.data(), static_cast<unsigned int>(chunk.size()));
        if (i == 640) {
            // Finishing changes the context it is given, so a copy is finished and the stream goes
            // on in the original. At this point 671088640 bytes are 5368709120 bits, more than 32
            // bits can hold.
            md5_t copy = ctx;
            unsigned char sig[MD5_SIZE];
            md5_finish(&copy, sig);
            EXPECT_EQ(hex(sig), "f9fe4f31b51da0017108831ecc4e6a40");
        }
    }
    // The last block of the last chunk is still buffered.
    EXPECT_EQ(ctx.md5_total[1], 0u);
    // 4 GiB less the 64 buffered bytes is 2^32 - 64, just short of the carry into the high word.
    EXPECT_EQ(ctx.md5_total[0], 0xffffffc0u);
    EXPECT_EQ(ctx.md5_buf_len, 64u);

    md5_process(&ctx, chunk.data(), 1000);
    EXPECT_EQ(ctx.md5_total[1], 1u);
    // The 64 held bytes and 1000 new ones make 1064: 16 blocks, 1024 bytes, and 40 left over. The
    // count becomes 2^32 - 64 + 1024 = 2^32 + 960, so the high word is 1 and the low word 960.
    EXPECT_EQ(ctx.md5_total[0], 960u);
    EXPECT_EQ(ctx.md5_buf_len, 40u);

    unsigned char sig[MD5_SIZE];
    md5_finish(&ctx, sig);
    EXPECT_EQ(hex(sig), "43a8f8990e5e2bbb93159b26edd15ac3");
}

TEST(Md5, SigToStringWritesOnlyWhatFits) {
    // The first two bytes, 0x00 and 0x01, need leading zeros, so a conversion that drops them
    // would shorten the text.
    const unsigned char sig[MD5_SIZE] = {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd,
                                         0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x10};
    const std::string digits = "000123456789abcdeffedcba98765410";
    struct Case {
        int size;
        size_t digits;  // hex digits written
        bool nul;       // NUL written after them
    };
    // Digits are written in pairs, one pair for each byte that fits, and the NUL only if a place
    // is left. Size 5 holds 4 digits and the NUL, but size 32 is filled by the digits alone, so
    // that result must not be read as a C string. Zero and negative sizes write nothing.
    const Case cases[] = {
        {34, 32, true}, {33, 32, true}, {32, 32, false}, {5, 4, true},   {3, 2, true},
        {2, 2, false},  {1, 0, true},   {0, 0, false},   {-1, 0, false},
    };
    constexpr char kSentinel = '#';
    for (const auto& c : cases) {
        char out[40];
        std::memset(out, kSentinel, sizeof(out));
        md5_sig_to_string(sig, out, c.size);

        std::string expected = digits.substr(0, c.digits);
        if (c.nul) expected.push_back('\0');
        // The places beyond the expected text must still hold the sentinel. Comparing all 40 bytes
        // therefore also catches a write past the given size.
        expected.append(sizeof(out) - expected.size(), kSentinel);
        EXPECT_EQ(std::string(out, sizeof(out)), expected) << "size " << c.size;
    }
}

}  // namespace
