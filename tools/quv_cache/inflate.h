// The raw DEFLATE decoder (RFC 1951) that zip entries need, and the zip
// CRC-32: quv-cache export reads the classes of a jar with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quvcache {

// Decodes the whole raw DEFLATE stream in [data, data + size) into *out.
// False for a damaged stream, or one that would give more than maxOut bytes.
bool inflateRaw(const uint8_t* data, size_t size, size_t maxOut, std::vector<uint8_t>* out);

uint32_t crc32Of(const uint8_t* data, size_t size);

}  // namespace quvcache
