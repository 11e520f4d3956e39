// MD5 digest (RFC 1321).
//
// The context keeps up to two 64-byte blocks of pending input. md5_process
// always leaves between 0 and 64 bytes in it, so md5_finish can append the
// padding and the 8-byte length in place and transform one or two blocks.
#include "cache/md5.h"

#include <cstring>

namespace {

constexpr unsigned int kBlockSize = 64;

// Message words are little-endian. Where the host is too (every MSVC target
// is), a word is one plain load of any alignment; elsewhere it is swapped
// after the load, and where the byte order is unknown it is assembled byte
// by byte.
enum class ByteOrder { Little, Big, Unknown };
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr ByteOrder kHostOrder = ByteOrder::Little;
#elif defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr ByteOrder kHostOrder = ByteOrder::Big;
#elif defined(_MSC_VER)
constexpr ByteOrder kHostOrder = ByteOrder::Little;
#else
constexpr ByteOrder kHostOrder = ByteOrder::Unknown;
#endif

inline uint32_t byte_swap32(uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap32(v);
#else
    return (v >> 24) | ((v >> 8) & 0x0000ff00) | ((v << 8) & 0x00ff0000) | (v << 24);
#endif
}

inline uint32_t load_le32(const unsigned char* p) {
    if constexpr (kHostOrder == ByteOrder::Unknown) {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    } else {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return kHostOrder == ByteOrder::Little ? v : byte_swap32(v);
    }
}

inline void store_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Each step has the form a = b + ((a + fn(b, c, d) + X[K] + T) <<< S), with
// the word index K, the constant T and the rotation S fixed at compile time and
// the word X[K] read from the block where it lies. b is the word the previous
// step has just made, so the work that waits for it is what sets the pace.
//
// F = (b & c) | (~b & d) and I = c ^ (b | ~d), each in its form with fewest
// operations; H = b ^ c ^ d.
inline uint32_t f1(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t f3(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t f4(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// The part of a step's sum that does not wait for b is made before the rest.
// Left to itself, clang reassociates the sum and adds the constant after
// F(b, c, d), one more add on the path that waits for b, and keeps the words
// it has loaded in spilled registers. An empty asm statement that takes and
// gives back the partial sum fixes it as one value; it emits nothing.
inline void settle(uint32_t& v) {
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(v));
#else
    (void)v;
#endif
}

template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), unsigned K, uint32_t T, int S>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const unsigned char* block) {
    static_assert(K < 16 && S > 0 && S < 32, "word index or rotation out of range");
    uint32_t early = a + load_le32(block + 4 * K) + T;
    settle(early);
    const uint32_t sum = early + F(b, c, d);
    a = b + ((sum << S) | (sum >> (32 - S)));
}

// Round 2: G = (b & d) | (c & ~d). The two halves share no bit, so their sum
// is G; the half without b joins the sum early, and only one AND and one add
// wait for b (against three operations for c ^ (d & (b ^ c))).
template <unsigned K, uint32_t T, int S>
inline void step_g(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, const unsigned char* block) {
    static_assert(K < 16 && S > 0 && S < 32, "word index or rotation out of range");
    uint32_t early = a + (c & ~d) + load_le32(block + 4 * K) + T;
    settle(early);
    const uint32_t sum = early + (b & d);
    a = b + ((sum << S) | (sum >> (32 - S)));
}

// Transforms len bytes (a multiple of 64) and counts them in the 64-bit total.
// The chaining words stay in locals across the blocks.
void process_block(md5_t* ctx, const unsigned char* bytes, unsigned int len) {
    uint32_t a = ctx->md5_A;
    uint32_t b = ctx->md5_B;
    uint32_t c = ctx->md5_C;
    uint32_t d = ctx->md5_D;

    for (const unsigned char *p = bytes, *end = bytes + len; p != end; p += kBlockSize) {
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        step<f1, 0, 0xd76aa478, 7>(a, b, c, d, p);
        step<f1, 1, 0xe8c7b756, 12>(d, a, b, c, p);
        step<f1, 2, 0x242070db, 17>(c, d, a, b, p);
        step<f1, 3, 0xc1bdceee, 22>(b, c, d, a, p);
        step<f1, 4, 0xf57c0faf, 7>(a, b, c, d, p);
        step<f1, 5, 0x4787c62a, 12>(d, a, b, c, p);
        step<f1, 6, 0xa8304613, 17>(c, d, a, b, p);
        step<f1, 7, 0xfd469501, 22>(b, c, d, a, p);
        step<f1, 8, 0x698098d8, 7>(a, b, c, d, p);
        step<f1, 9, 0x8b44f7af, 12>(d, a, b, c, p);
        step<f1, 10, 0xffff5bb1, 17>(c, d, a, b, p);
        step<f1, 11, 0x895cd7be, 22>(b, c, d, a, p);
        step<f1, 12, 0x6b901122, 7>(a, b, c, d, p);
        step<f1, 13, 0xfd987193, 12>(d, a, b, c, p);
        step<f1, 14, 0xa679438e, 17>(c, d, a, b, p);
        step<f1, 15, 0x49b40821, 22>(b, c, d, a, p);

        step_g<1, 0xf61e2562, 5>(a, b, c, d, p);
        step_g<6, 0xc040b340, 9>(d, a, b, c, p);
        step_g<11, 0x265e5a51, 14>(c, d, a, b, p);
        step_g<0, 0xe9b6c7aa, 20>(b, c, d, a, p);
        step_g<5, 0xd62f105d, 5>(a, b, c, d, p);
        step_g<10, 0x02441453, 9>(d, a, b, c, p);
        step_g<15, 0xd8a1e681, 14>(c, d, a, b, p);
        step_g<4, 0xe7d3fbc8, 20>(b, c, d, a, p);
        step_g<9, 0x21e1cde6, 5>(a, b, c, d, p);
        step_g<14, 0xc33707d6, 9>(d, a, b, c, p);
        step_g<3, 0xf4d50d87, 14>(c, d, a, b, p);
        step_g<8, 0x455a14ed, 20>(b, c, d, a, p);
        step_g<13, 0xa9e3e905, 5>(a, b, c, d, p);
        step_g<2, 0xfcefa3f8, 9>(d, a, b, c, p);
        step_g<7, 0x676f02d9, 14>(c, d, a, b, p);
        step_g<12, 0x8d2a4c8a, 20>(b, c, d, a, p);

        step<f3, 5, 0xfffa3942, 4>(a, b, c, d, p);
        step<f3, 8, 0x8771f681, 11>(d, a, b, c, p);
        step<f3, 11, 0x6d9d6122, 16>(c, d, a, b, p);
        step<f3, 14, 0xfde5380c, 23>(b, c, d, a, p);
        step<f3, 1, 0xa4beea44, 4>(a, b, c, d, p);
        step<f3, 4, 0x4bdecfa9, 11>(d, a, b, c, p);
        step<f3, 7, 0xf6bb4b60, 16>(c, d, a, b, p);
        step<f3, 10, 0xbebfbc70, 23>(b, c, d, a, p);
        step<f3, 13, 0x289b7ec6, 4>(a, b, c, d, p);
        step<f3, 0, 0xeaa127fa, 11>(d, a, b, c, p);
        step<f3, 3, 0xd4ef3085, 16>(c, d, a, b, p);
        step<f3, 6, 0x04881d05, 23>(b, c, d, a, p);
        step<f3, 9, 0xd9d4d039, 4>(a, b, c, d, p);
        step<f3, 12, 0xe6db99e5, 11>(d, a, b, c, p);
        step<f3, 15, 0x1fa27cf8, 16>(c, d, a, b, p);
        step<f3, 2, 0xc4ac5665, 23>(b, c, d, a, p);

        step<f4, 0, 0xf4292244, 6>(a, b, c, d, p);
        step<f4, 7, 0x432aff97, 10>(d, a, b, c, p);
        step<f4, 14, 0xab9423a7, 15>(c, d, a, b, p);
        step<f4, 5, 0xfc93a039, 21>(b, c, d, a, p);
        step<f4, 12, 0x655b59c3, 6>(a, b, c, d, p);
        step<f4, 3, 0x8f0ccc92, 10>(d, a, b, c, p);
        step<f4, 10, 0xffeff47d, 15>(c, d, a, b, p);
        step<f4, 1, 0x85845dd1, 21>(b, c, d, a, p);
        step<f4, 8, 0x6fa87e4f, 6>(a, b, c, d, p);
        step<f4, 15, 0xfe2ce6e0, 10>(d, a, b, c, p);
        step<f4, 6, 0xa3014314, 15>(c, d, a, b, p);
        step<f4, 13, 0x4e0811a1, 21>(b, c, d, a, p);
        step<f4, 4, 0xf7537e82, 6>(a, b, c, d, p);
        step<f4, 11, 0xbd3af235, 10>(d, a, b, c, p);
        step<f4, 2, 0x2ad7d2bb, 15>(c, d, a, b, p);
        step<f4, 9, 0xeb86d391, 21>(b, c, d, a, p);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }

    ctx->md5_A = a;
    ctx->md5_B = b;
    ctx->md5_C = c;
    ctx->md5_D = d;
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
