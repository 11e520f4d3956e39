// MD5 in one call against MD5 fed in pieces: the digest depends only on the
// concatenated input. The first four input bytes choose two split points
// (16 bits each, taken modulo the length of the rest); the rest is the
// message, fed as three pieces with an empty call between each.
//
// The text form is checked too: 32 lowercase hex digits of the digest and a
// NUL, and for a short buffer only the whole pairs that fit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "cache/md5.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_md5: %s\n", what);
        std::abort();
    }
}

size_t splitAt(const uint8_t* p, size_t n) {
    const size_t v = static_cast<size_t>(p[0]) << 8 | p[1];
    return n == 0 ? 0 : v % (n + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t* msg = data + 4;
    const size_t n = size - 4;
    size_t a = splitAt(data, n);
    size_t b = splitAt(data + 2, n);
    if (a > b) std::swap(a, b);

    unsigned char whole[MD5_SIZE];
    md5_buffer(msg, static_cast<unsigned int>(n), whole);

    md5_t ctx;
    md5_init(&ctx);
    md5_process(&ctx, msg, static_cast<unsigned int>(a));
    md5_process(&ctx, msg + a, 0);
    md5_process(&ctx, msg + a, static_cast<unsigned int>(b - a));
    md5_process(&ctx, msg + b, 0);
    md5_process(&ctx, msg + b, static_cast<unsigned int>(n - b));
    check(ctx.md5_buf_len <= 64, "more than one block left in the buffer");
    unsigned char pieces[MD5_SIZE];
    md5_finish(&ctx, pieces);
    check(std::memcmp(whole, pieces, MD5_SIZE) == 0, "split input gives another digest");

    char text[MD5_STRING_SIZE];
    md5_sig_to_string(whole, text, MD5_STRING_SIZE);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < MD5_SIZE; ++i) {
        check(text[2 * i] == kHex[whole[i] >> 4] && text[2 * i + 1] == kHex[whole[i] & 15],
              "text form differs from the digest");
    }
    check(text[32] == '\0', "text form not terminated");

    // A short buffer: whole pairs only, then a NUL if a byte is left.
    const int shortSize = data[0] % MD5_STRING_SIZE;
    char shortText[MD5_STRING_SIZE];
    std::memset(shortText, '#', sizeof shortText);
    md5_sig_to_string(whole, shortText, shortSize);
    const int digits = shortSize / 2 * 2;
    check(std::memcmp(shortText, text, static_cast<size_t>(digits)) == 0, "short text differs");
    if (shortSize % 2 == 1) check(shortText[digits] == '\0', "short text not terminated");
    check(shortText[digits + shortSize % 2] == '#', "short text written past its size");
    return 0;
}
