// MD5 throughput: md5_buffer against OpenSSL's MD5() and a plain RFC 1321
// style implementation (byte-wise decode into a word array, the textbook
// boolean functions), on 64 B, 4 KiB and 1 MiB inputs and on a 4 KiB input
// one byte off alignment. The implementations run in turn, sample after
// sample, so that the machine's drift hits them alike; each figure is the
// median of its samples and the ratios are ours / theirs (above 1: ours is
// faster).
//
//   bench_md5_bench [samples]      (default 15; also QUV_BENCH_SAMPLES)
#include <openssl/md5.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "cache/md5.h"

namespace {

using bench::median;

// The reference: RFC 1321's own structure, nothing tuned.
namespace ref {

struct Ctx {
    uint32_t state[4];
    uint64_t count;
    unsigned char buffer[64];
};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

#define REF_STEP(f, a, b, c, d, x, s, t) a = b + rotl(a + f(b, c, d) + (x) + (t), s)

void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = static_cast<uint32_t>(block[4 * i]) |
               (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(block[4 * i + 2]) << 16) |
               (static_cast<uint32_t>(block[4 * i + 3]) << 24);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    REF_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    REF_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    REF_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    REF_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    REF_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    REF_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    REF_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    REF_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    REF_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    REF_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    REF_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    REF_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    REF_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    REF_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    REF_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    REF_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    REF_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    REF_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    REF_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    REF_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    REF_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    REF_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    REF_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    REF_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    REF_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    REF_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    REF_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    REF_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    REF_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    REF_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    REF_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    REF_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    REF_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    REF_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    REF_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    REF_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    REF_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    REF_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    REF_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    REF_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    REF_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    REF_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    REF_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    REF_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    REF_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    REF_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    REF_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    REF_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    REF_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    REF_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    REF_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    REF_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    REF_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    REF_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    REF_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    REF_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    REF_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    REF_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    REF_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    REF_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    REF_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    REF_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    REF_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    REF_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef REF_STEP

void update(Ctx* ctx, const unsigned char* in, size_t len) {
    size_t have = static_cast<size_t>(ctx->count % 64);
    ctx->count += len;
    if (have > 0) {
        size_t take = std::min(len, 64 - have);
        std::memcpy(ctx->buffer + have, in, take);
        in += take;
        len -= take;
        if (have + take < 64) return;
        transform(ctx->state, ctx->buffer);
    }
    for (; len >= 64; in += 64, len -= 64) transform(ctx->state, in);
    std::memcpy(ctx->buffer, in, len);
}

void digest(const void* data, size_t len, unsigned char out[16]) {
    Ctx ctx = {{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, 0, {}};
    update(&ctx, static_cast<const unsigned char*>(data), len);
    const uint64_t bits = ctx.count * 8;
    unsigned char pad[72] = {0x80};
    const size_t have = static_cast<size_t>(ctx.count % 64);
    const size_t padLen = have < 56 ? 56 - have : 120 - have;
    for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<unsigned char>(bits >> (8 * i));
    update(&ctx, pad, padLen + 8);
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<unsigned char>(ctx.state[i / 4] >> (8 * (i % 4)));
}

}  // namespace ref

// OpenSSL 3 marks the one-shot MD5() deprecated; it is still the figure to beat.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
void opensslDigest(const void* data, size_t len, unsigned char out[16]) {
    MD5(static_cast<const unsigned char*>(data), len, out);
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

void ourDigest(const void* data, size_t len, unsigned char out[16]) {
    md5_buffer(data, static_cast<unsigned int>(len), out);
}

using DigestFn = void (*)(const void*, size_t, unsigned char*);

struct Impl {
    const char* name;
    DigestFn fn;
};

const Impl kImpls[] = {
    {"ours", &ourDigest},
    {"OpenSSL", &opensslDigest},
    {"RFC 1321 plain", &ref::digest},
};
constexpr int kImplCount = sizeof(kImpls) / sizeof(kImpls[0]);

struct Size {
    const char* label;
    size_t bytes;
    size_t offset;  // from a 64-byte aligned start
};

const Size kSizes[] = {
    {"64 B", 64, 0},
    {"4 KiB", 4096, 0},
    {"4 KiB +1", 4096, 1},
    {"1 MiB", 1 << 20, 0},
};

volatile unsigned char gSink;  // keeps the digests alive

// MB/s of one sample: enough calls for about 8 MiB of input.
double sampleMBps(DigestFn fn, const unsigned char* data, size_t len) {
    const size_t calls = std::max<size_t>(1, (8u << 20) / len);
    unsigned char out[16];
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < calls; ++i) {
        fn(data, len, out);
        gSink = static_cast<unsigned char>(gSink ^ out[i & 15]);
    }
    const std::chrono::duration<double> s = std::chrono::steady_clock::now() - start;
    return static_cast<double>(calls * len) / s.count() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    int samples = 15;
    if (const char* env = getenv("QUV_BENCH_SAMPLES")) samples = std::max(1, atoi(env));
    if (argc > 1) samples = std::max(1, atoi(argv[1]));

    std::vector<unsigned char> storage((1 << 20) + 128);
    for (size_t i = 0; i < storage.size(); ++i) {
        storage[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
    }
    unsigned char* aligned = storage.data();
    while (reinterpret_cast<uintptr_t>(aligned) % 64 != 0) ++aligned;

    // Every implementation must agree before any is timed.
    for (const Size& size : kSizes) {
        const unsigned char* data = aligned + size.offset;
        unsigned char expected[16];
        opensslDigest(data, size.bytes, expected);
        for (const Impl& impl : kImpls) {
            unsigned char got[16];
            impl.fn(data, size.bytes, got);
            if (std::memcmp(got, expected, 16) != 0) {
                fprintf(stderr, "%s: wrong digest of %s\n", impl.name, size.label);
                return 1;
            }
        }
    }

    printf("MD5 throughput, median MB/s of %d alternating samples (about 8 MiB each)\n", samples);
    printf("%-10s %10s %10s %15s %13s %13s\n", "input", "ours", "OpenSSL", "RFC 1321 plain",
           "ours/OpenSSL", "ours/plain");
    for (const Size& size : kSizes) {
        const unsigned char* data = aligned + size.offset;
        std::vector<double> mbps[kImplCount];
        for (const Impl& impl : kImpls) sampleMBps(impl.fn, data, size.bytes);  // warm-up
        for (int s = 0; s < samples; ++s) {
            for (int i = 0; i < kImplCount; ++i) {
                // Rotate the order so that none always runs first after the switch.
                const int k = (i + s) % kImplCount;
                mbps[k].push_back(sampleMBps(kImpls[k].fn, data, size.bytes));
            }
        }
        const double ours = median(mbps[0]), ssl = median(mbps[1]), plain = median(mbps[2]);
        printf("%-10s %10.0f %10.0f %15.0f %13.3f %13.3f\n", size.label, ours, ssl, plain,
               ours / ssl, ours / plain);
    }
    return 0;
}
