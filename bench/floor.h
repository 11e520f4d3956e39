// The work the agent cannot avoid, done by hand with plain system calls and
// none of the agent's code: the benchmarks' floors. An MD5 of its own, a
// client that speaks the server protocol over a raw socket, and cache entries
// read and written with open/read/write/rename, each store under a fresh
// temporary name. Also built into the by-hand JVMTI agent (bench/hook_only).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace byhand {

// MD5 in RFC 1321's own structure, with whole-word loads and the usual
// bit-select forms of F and G.
namespace md5ref {

struct Ctx {
    uint32_t state[4];
    uint64_t count;
    unsigned char buffer[64];
};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

#define REF_STEP(f, a, b, c, d, x, s, t) a = b + rotl(a + f(b, c, d) + (x) + (t), s)

inline void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(x, block, 64);
#else
    for (int i = 0; i < 16; ++i) {
        x[i] = static_cast<uint32_t>(block[4 * i]) |
               (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(block[4 * i + 2]) << 16) |
               (static_cast<uint32_t>(block[4 * i + 3]) << 24);
    }
#endif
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

inline void update(Ctx* ctx, const unsigned char* in, size_t len) {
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

inline void digest(const void* data, size_t len, unsigned char out[16]) {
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

}  // namespace md5ref

// The digest as 32 lowercase hex digits.
inline std::string md5Hex(const void* data, size_t len) {
    unsigned char d[16];
    md5ref::digest(data, len, d);
    static const char hex[] = "0123456789abcdef";
    std::string s(32, '0');
    for (int i = 0; i < 16; ++i) {
        s[2 * i] = hex[d[i] >> 4];
        s[2 * i + 1] = hex[d[i] & 15];
    }
    return s;
}

// --- the server protocol over a raw socket ---

inline bool sendAll(int fd, const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

inline bool recvAll(int fd, void* out, size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

inline int32_t int32At(const unsigned char* p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                (uint32_t{p[2]} << 8) | p[3]);
}

inline void putInt32(unsigned char* p, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u >> 24);
    p[1] = static_cast<unsigned char>(u >> 16);
    p[2] = static_cast<unsigned char>(u >> 8);
    p[3] = static_cast<unsigned char>(u);
}

// Connects to 127.0.0.1:port, sends the handshake and reads the host id and
// the configuration block. The socket, or -1.
inline int connectServer(int port, const char* clientName) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const size_t nameLen = strlen(clientName);
    unsigned char hello[6 + 256];
    putInt32(hello, 0x03A71BE0);
    hello[4] = static_cast<unsigned char>(nameLen >> 8);
    hello[5] = static_cast<unsigned char>(nameLen);
    memcpy(hello + 6, clientName, std::min<size_t>(nameLen, 256));
    unsigned char hostId[4];
    bool ok = sendAll(fd, hello, 6 + std::min<size_t>(nameLen, 256)) && recvAll(fd, hostId, 4);
    // Configuration entries: a code, then a byte or a UTF string; 90 ends it.
    while (ok) {
        unsigned char code = 0;
        ok = recvAll(fd, &code, 1);
        if (!ok || code == 90) break;
        if (code == 85 || code == 86) {
            unsigned char len[2];
            char skip[65536];
            ok = recvAll(fd, len, 2) && recvAll(fd, skip, (size_t{len[0]} << 8) | len[1]);
        } else {
            unsigned char value;
            ok = recvAll(fd, &value, 1);
        }
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Receives through a buffer; what is wanted beyond it goes straight to its place.
struct Reader {
    explicit Reader(int socketFd) : fd(socketFd) {}
    int fd;
    unsigned char buf[8192];
    size_t pos = 0, end = 0;

    bool read(void* out, size_t n) {
        auto* p = static_cast<unsigned char*>(out);
        const size_t have = std::min(n, end - pos);
        memcpy(p, buf + pos, have);
        pos += have;
        p += have;
        n -= have;
        if (n == 0) return true;
        if (n >= sizeof buf) return recvAll(fd, p, n);
        while (end - pos < n) {
            if (pos == end) pos = end = 0;
            const ssize_t k = ::recv(fd, buf + end, sizeof buf - end, 0);
            if (k <= 0) return false;
            end += static_cast<size_t>(k);
        }
        memcpy(p, buf + pos, n);
        pos += n;
        return true;
    }
};

// A class reply: length 0 for unchanged, else malloc'd bytes and the ids.
struct Reply {
    int32_t length = 0;
    unsigned char* bytes = nullptr;
    int32_t count = 0;
    int32_t ids[256];  // the benchmarks' servers send a handful
};

// Writes all the bytes of the two blocks, in one gathered send when the
// socket takes them.
inline bool sendBlocks(int fd, const void* head, size_t headLen, const void* body, size_t bodyLen) {
    iovec iov[2] = {{const_cast<void*>(head), headLen}, {const_cast<void*>(body), bodyLen}};
    iovec* next = iov;
    size_t n = bodyLen > 0 ? 2 : 1;
    while (n > 0) {
        msghdr msg{};
        msg.msg_iov = next;
        msg.msg_iovlen = n;
        const ssize_t k = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (k <= 0) return false;
        size_t done = static_cast<size_t>(k);
        while (n > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --n;
        }
        if (n > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return true;
}

// One class request and its reply; the request goes out in one gathered send (its
// header, then the class bytes where they are).
inline bool exchange(int fd, const char* name, const unsigned char* data, int32_t len, Reply* reply,
                     unsigned char* (*allocate)(size_t) = nullptr) {
    const size_t nameLen = std::min<size_t>(strlen(name), 65535);
    unsigned char small[1024];
    std::string large;
    unsigned char* head = small;
    if (nameLen + 7 > sizeof small) {
        large.resize(nameLen + 7);
        head = reinterpret_cast<unsigned char*>(&large[0]);
    }
    head[0] = 50;
    head[1] = static_cast<unsigned char>(nameLen >> 8);
    head[2] = static_cast<unsigned char>(nameLen);
    memcpy(head + 3, name, nameLen);
    putInt32(head + 3 + nameLen, len);
    const bool sent = sendBlocks(fd, head, 7 + nameLen, data, static_cast<size_t>(len));
    // The reply through one buffer: as few receives as the data allows.
    Reader in(fd);
    unsigned char word[4];
    if (!sent || !in.read(word, 4)) return false;
    reply->length = int32At(word);
    reply->count = 0;
    reply->bytes = nullptr;
    if (reply->length <= 0) return reply->length == 0;
    const size_t n = static_cast<size_t>(reply->length);
    reply->bytes = allocate != nullptr ? allocate(n) : static_cast<unsigned char*>(malloc(n));
    if (!in.read(reply->bytes, n) || !in.read(word, 4)) return false;
    reply->count = int32At(word);
    if (reply->count < 0 || reply->count > 256) return false;
    unsigned char ids[4 * 256];
    if (!in.read(ids, 4 * static_cast<size_t>(reply->count))) return false;
    for (int32_t i = 0; i < reply->count; ++i) reply->ids[i] = int32At(ids + 4 * i);
    return true;
}

// --- cache entries with plain file calls ---

// <root>/<prefix>/<name with '$' as '_'>.<digest>  (add ".class" or ".tm")
inline std::string entryStem(const std::string& root, const std::string& prefix, const char* name,
                             const std::string& digest) {
    std::string stem = root + "/" + prefix + "/" + name;
    std::replace(stem.begin() + static_cast<long>(root.size() + prefix.size() + 2), stem.end(), '$',
                 '_');
    return stem + "." + digest;
}

// mkdir -p of the directory above path.
inline void makeParents(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return;
    makeParents(dir);
    mkdir(dir.c_str(), 0777);
}

// Creates path exclusively; makes the directories above it when they are missing.
inline int createNew(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ENOENT) {
        makeParents(path);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    return fd;
}

// A temporary name beside path that no other store uses: ".tmp." and 32 hex digits.
inline std::string temporaryBeside(const std::string& path) {
    static std::atomic<uint64_t> serial{0};
    static const uint64_t salt =
        (static_cast<uint64_t>(getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&serial);
    char tail[40];
    snprintf(tail, sizeof tail, ".tmp.%016llx%016llx", static_cast<unsigned long long>(salt),
             static_cast<unsigned long long>(serial.fetch_add(1)));
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + tail;
}

// Writes a whole file under a fresh temporary name and renames it into place.
inline bool storeFile(const std::string& path, const void* data, size_t n) {
    const std::string temp = temporaryBeside(path);
    const int fd = createNew(temp);
    if (fd < 0) return false;
    const bool ok = n == 0 || write(fd, data, n) == static_cast<ssize_t>(n);
    if (close(fd) != 0 || !ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// An instrumented entry: the .tm (count and ids, big-endian), then the .class.
inline bool storeEntry(const std::string& stem, const unsigned char* bytes, size_t n, int32_t count,
                       const int32_t* ids) {
    unsigned char tm[4 + 4 * 256];
    putInt32(tm, count);
    for (int32_t i = 0; i < count; ++i) putInt32(tm + 4 + 4 * i, ids[i]);
    return storeFile(stem + ".tm", tm, 4 + 4 * static_cast<size_t>(count)) &&
           storeFile(stem + ".class", bytes, n);
}

// An unchanged entry: the empty class file, created in place.
inline bool storeEmpty(const std::string& stem) {
    const int fd = createNew(stem + ".class");
    return fd >= 0 && close(fd) == 0;
}

// Reads a whole file into malloc'd memory (null for an empty one); false when
// it cannot be opened.
inline bool readFile(const std::string& path, unsigned char** data, size_t* n) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    *n = static_cast<size_t>(st.st_size);
    *data = nullptr;
    bool ok = true;
    if (*n > 0) {
        *data = static_cast<unsigned char*>(malloc(*n));
        ok = read(fd, *data, *n) == static_cast<ssize_t>(*n);
    }
    close(fd);
    return ok;
}

}  // namespace byhand
