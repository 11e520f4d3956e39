// MD5 throughput: md5_buffer against OpenSSL's MD5() and the plain RFC 1321
// implementation the benchmarks' floors use (bench/floor.h), on 64 B, 4 KiB and 1 MiB inputs and on
// a 4 KiB input one byte off alignment. The implementations run in turn, sample after sample, so
// that the machine's drift hits them alike; each figure is the median of its samples and the ratios
// are ours / theirs (above 1: ours is faster).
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
#include "floor.h"

namespace {

using bench::median;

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
    {"RFC 1321 plain", &byhand::md5ref::digest},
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
