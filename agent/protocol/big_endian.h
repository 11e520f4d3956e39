// Big-endian integers in byte buffers: the one encoding of the server
// protocol, also of the cache's traced-methods files.
#pragma once

#include <cstdint>

namespace quvproto {

// The 16 bits of v, high byte first.
inline void putU16(uint8_t* out, uint16_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}

// v in two's complement, high byte first.
inline void putI32(uint8_t* out, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    out[0] = static_cast<uint8_t>(u >> 24);
    out[1] = static_cast<uint8_t>(u >> 16);
    out[2] = static_cast<uint8_t>(u >> 8);
    out[3] = static_cast<uint8_t>(u);
}

// Unsigned, never sign-extended.
inline uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline int32_t getI32(const uint8_t* p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

}  // namespace quvproto
