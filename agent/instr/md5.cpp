// MD5 digest (RFC 1321).
//
// The context keeps up to two 64-byte blocks of pending input. md5_process
// always leaves between 0 and 64 bytes in it, so md5_finish can append the
// padding and the 8-byte length in place and transform one or two blocks.
#include "instr/md5.h"

#include <cstring>

namespace {

constexpr unsigned int kBlockSize = 64;

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads a little-endian word byte by byte, so any alignment works.
inline uint32_t load_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void store_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t f1(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t f2(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); }
inline uint32_t f3(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t f4(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// One step: a = b + ((a + F(b, c, d) + x[k] + T[i]) <<< s).
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t xk, uint32_t t, int s) {
    a = b + rotl(a + F(b, c, d) + xk + t, s);
}

// Four steps of one round; word indices advance by `stride` (mod 16) from `k`.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
inline void four_steps(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* x, int i,
                       int k, int stride, const int (&s)[4]) {
    step<F>(a, b, c, d, x[k & 15], kSine[i], s[0]);
    step<F>(d, a, b, c, x[(k + stride) & 15], kSine[i + 1], s[1]);
    step<F>(c, d, a, b, x[(k + 2 * stride) & 15], kSine[i + 2], s[2]);
    step<F>(b, c, d, a, x[(k + 3 * stride) & 15], kSine[i + 3], s[3]);
}

constexpr int kShift1[4] = {7, 12, 17, 22};
constexpr int kShift2[4] = {5, 9, 14, 20};
constexpr int kShift3[4] = {4, 11, 16, 23};
constexpr int kShift4[4] = {6, 10, 15, 21};

void transform(md5_t* ctx, const unsigned char* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);

    uint32_t a = ctx->md5_A;
    uint32_t b = ctx->md5_B;
    uint32_t c = ctx->md5_C;
    uint32_t d = ctx->md5_D;

    // Round 1 takes words 0, 1, 2, ...; round 2 1, 6, 11, ...; round 3 5, 8, 11, ...;
    // round 4 0, 7, 14, ...
    for (int j = 0; j < 4; ++j) four_steps<f1>(a, b, c, d, x, 4 * j, 4 * j, 1, kShift1);
    for (int j = 0; j < 4; ++j) four_steps<f2>(a, b, c, d, x, 16 + 4 * j, 1 + 20 * j, 5, kShift2);
    for (int j = 0; j < 4; ++j) four_steps<f3>(a, b, c, d, x, 32 + 4 * j, 5 + 12 * j, 3, kShift3);
    for (int j = 0; j < 4; ++j) four_steps<f4>(a, b, c, d, x, 48 + 4 * j, 28 * j, 7, kShift4);

    ctx->md5_A += a;
    ctx->md5_B += b;
    ctx->md5_C += c;
    ctx->md5_D += d;
}

// Transforms len bytes (a multiple of 64) and counts them in the 64-bit total.
void process_block(md5_t* ctx, const unsigned char* bytes, unsigned int len) {
    for (unsigned int off = 0; off < len; off += kBlockSize) transform(ctx, bytes + off);

    ctx->md5_total[0] += len;
    if (ctx->md5_total[0] < len) ++ctx->md5_total[1];
}

}  // namespace

void md5_init(md5_t* ctx) {
    ctx->md5_A = 0x67452301;
    ctx->md5_B = 0xefcdab89;
    ctx->md5_C = 0x98badcfe;
    ctx->md5_D = 0x10325476;
    ctx->md5_total[0] = 0;
    ctx->md5_total[1] = 0;
    ctx->md5_buf_len = 0;
}

void md5_process(md5_t* ctx, const void* buffer, unsigned int buf_len) {
    if (buf_len == 0) return;
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    unsigned int left = buf_len;

    // Top up the pending bytes first; transform them once more than one block is waiting.
    if (ctx->md5_buf_len > 0) {
        const unsigned int room = sizeof(ctx->md5_buffer) - ctx->md5_buf_len;
        const unsigned int take = left < room ? left : room;
        std::memcpy(ctx->md5_buffer + ctx->md5_buf_len, in, take);
        ctx->md5_buf_len += take;
        in += take;
        left -= take;

        if (ctx->md5_buf_len > kBlockSize) {
            const unsigned int whole = ctx->md5_buf_len & ~(kBlockSize - 1);
            process_block(ctx, ctx->md5_buffer, whole);
            ctx->md5_buf_len -= whole;
            std::memcpy(ctx->md5_buffer, ctx->md5_buffer + whole, ctx->md5_buf_len);
        }
    }

    // Transform straight from the caller's memory, holding back a final 1..64 bytes.
    if (left > kBlockSize) {
        const unsigned int whole = (left - 1) & ~(kBlockSize - 1);
        process_block(ctx, in, whole);
        in += whole;
        left -= whole;
    }

    // Whatever is left fits in an empty buffer.
    if (left > 0) {
        std::memcpy(ctx->md5_buffer, in, left);
        ctx->md5_buf_len = left;
    }
}

void md5_finish(md5_t* ctx, void* signature) {
    const unsigned int bytes = ctx->md5_buf_len;
    ctx->md5_total[0] += bytes;
    if (ctx->md5_total[0] < bytes) ++ctx->md5_total[1];

    const unsigned int pad = bytes < 56 ? 56 - bytes : 120 - bytes;
    unsigned char* p = ctx->md5_buffer + bytes;
    p[0] = 0x80;
    std::memset(p + 1, 0, pad - 1);
    p += pad;

    // Message length in bits, 64-bit, low word first.
    const uint32_t bits_lo = ctx->md5_total[0] << 3;
    const uint32_t bits_hi = (ctx->md5_total[1] << 3) | (ctx->md5_total[0] >> 29);
    store_le32(p, bits_lo);
    store_le32(p + 4, bits_hi);

    process_block(ctx, ctx->md5_buffer, bytes + pad + 8);

    unsigned char* out = static_cast<unsigned char*>(signature);
    store_le32(out, ctx->md5_A);
    store_le32(out + 4, ctx->md5_B);
    store_le32(out + 8, ctx->md5_C);
    store_le32(out + 12, ctx->md5_D);
}

void md5_buffer(const void* buffer, unsigned int buf_len, void* signature) {
    md5_t ctx;
    md5_init(&ctx);
    md5_process(&ctx, buffer, buf_len);
    md5_finish(&ctx, signature);
}

void md5_sig_to_string(const void* signature, char* str, int str_len) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* sig = static_cast<const unsigned char*>(signature);
    char* p = str;
    int room = str_len;
    for (int i = 0; i < MD5_SIZE && room >= 2; ++i) {
        *p++ = kHex[sig[i] >> 4];
        *p++ = kHex[sig[i] & 0x0f];
        room -= 2;
    }
    if (room >= 1) *p = '\0';
}
