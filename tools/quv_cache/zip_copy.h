// Reading a zip archive (a jar) and writing a copy of it in which some
// entries are replaced or left out. Every other entry is copied byte for
// byte: its local header, data and data descriptor, and its central
// directory record with only the offset moved. Replaced entries are stored
// (no compression). No zip64 and no archives spread over disks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quvcache {

using Bytes = std::vector<uint8_t>;

struct ZipEntry {
    std::string name;
    uint16_t flags = 0;
    uint16_t method = 0;  // 0 stored, 8 deflated
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    uint32_t localOffset = 0;
    size_t centralOffset = 0;  // of its central directory record
    size_t centralLength = 0;
};

struct ZipArchive {
    std::vector<ZipEntry> entries;  // in central directory order
    size_t endOffset = 0;           // of the end of central directory record
};

// False, with *error set, for anything this reader does not take.
bool readZipDirectory(const Bytes& zip, ZipArchive* archive, std::string* error);

// The entry's uncompressed bytes (stored or deflated, not encrypted), its
// CRC checked.
bool readZipEntry(const Bytes& zip, const ZipEntry& entry, Bytes* content, std::string* error);

// The copy: replaced entries (by position) stored with their new bytes,
// dropped ones left out, the rest as they are. Bytes before the first entry
// and the archive comment are kept.
Bytes writeZipCopy(const Bytes& zip, const ZipArchive& archive,
                   const std::map<size_t, Bytes>& replaced, const std::set<size_t>& dropped);

}  // namespace quvcache
