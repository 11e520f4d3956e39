// Big-endian integers in byte buffers, as the server protocol and the cache's files hold them.
#pragma once

#include <cstdint>

// The low 16 bits of value, high byte first.
inline void encodeShort(char out[2], int value) {
    out[0] = static_cast<char>((value >> 8) & 0xFF);
    out[1] = static_cast<char>(value & 0xFF);
}

inline void encodeInt(char out[4], int value) {
    const auto v = static_cast<uint32_t>(value);
    out[0] = static_cast<char>(v >> 24);
    out[1] = static_cast<char>((v >> 16) & 0xFF);
    out[2] = static_cast<char>((v >> 8) & 0xFF);
    out[3] = static_cast<char>(v & 0xFF);
}

inline int32_t decodeInt(const unsigned char* p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}
