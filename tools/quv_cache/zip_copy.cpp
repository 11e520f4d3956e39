#include "zip_copy.h"

#include <algorithm>

#include "inflate.h"

namespace quvcache {

namespace {

constexpr uint32_t LOCAL_SIG = 0x04034b50;
constexpr uint32_t CENTRAL_SIG = 0x02014b50;
constexpr uint32_t END_SIG = 0x06054b50;
constexpr uint32_t DESCRIPTOR_SIG = 0x08074b50;
constexpr size_t LOCAL_SIZE = 30;
constexpr size_t CENTRAL_SIZE = 46;
constexpr size_t END_SIZE = 22;
constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t FLAG_DESCRIPTOR = 0x0008;

uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Where the entry's data starts, after its local header; 0 when the header is bad.
size_t dataStart(const Bytes& zip, const ZipEntry& e) {
    const size_t at = e.localOffset;
    if (at + LOCAL_SIZE > zip.size() || u32(zip, at) != LOCAL_SIG) return 0;
    const size_t start = at + LOCAL_SIZE + u16(zip, at + 26) + u16(zip, at + 28);
    return start + e.compressedSize <= zip.size() ? start : 0;
}

// The end of the entry's local record: data, then the descriptor if any.
size_t recordEnd(const Bytes& zip, const ZipEntry& e) {
    size_t end = dataStart(zip, e) + e.compressedSize;
    if (e.flags & FLAG_DESCRIPTOR) {
        end += (end + 4 <= zip.size() && u32(zip, end) == DESCRIPTOR_SIG) ? 16 : 12;
    }
    return std::min(end, zip.size());
}

}  // namespace

bool readZipDirectory(const Bytes& zip, ZipArchive* archive, std::string* error) {
    *archive = ZipArchive();
    if (zip.size() < END_SIZE) {
        *error = "not a zip archive (too short)";
        return false;
    }
    size_t end = zip.size() - END_SIZE;
    const size_t lowest = zip.size() > END_SIZE + 0xffff ? zip.size() - END_SIZE - 0xffff : 0;
    while (!(u32(zip, end) == END_SIG && end + END_SIZE + u16(zip, end + 20) == zip.size())) {
        if (end == lowest) {
            *error = "not a zip archive (no end of central directory)";
            return false;
        }
        --end;
    }
    const uint16_t disk = u16(zip, end + 4), cdDisk = u16(zip, end + 6);
    const uint16_t here = u16(zip, end + 8), total = u16(zip, end + 10);
    const uint32_t cdSize = u32(zip, end + 12), cdOffset = u32(zip, end + 16);
    if (total == 0xffff || cdOffset == 0xffffffff || cdSize == 0xffffffff) {
        *error = "a zip64 archive, which export does not take";
        return false;
    }
    if (disk != 0 || cdDisk != 0 || here != total) {
        *error = "an archive spread over several disks";
        return false;
    }
    if (static_cast<size_t>(cdOffset) + cdSize > end) {
        *error = "a damaged zip archive (central directory out of place)";
        return false;
    }
    archive->endOffset = end;
    size_t at = cdOffset;
    for (uint16_t i = 0; i < total; ++i) {
        if (at + CENTRAL_SIZE > end || u32(zip, at) != CENTRAL_SIG) {
            *error = "a damaged zip archive (central directory record " + std::to_string(i) + ")";
            return false;
        }
        ZipEntry e;
        e.flags = u16(zip, at + 8);
        e.method = u16(zip, at + 10);
        e.crc = u32(zip, at + 16);
        e.compressedSize = u32(zip, at + 20);
        e.size = u32(zip, at + 24);
        e.localOffset = u32(zip, at + 42);
        const size_t nameLength = u16(zip, at + 28);
        e.centralOffset = at;
        e.centralLength = CENTRAL_SIZE + nameLength + u16(zip, at + 30) + u16(zip, at + 32);
        if (at + e.centralLength > end) {
            *error = "a damaged zip archive (central directory record " + std::to_string(i) + ")";
            return false;
        }
        e.name.assign(reinterpret_cast<const char*>(&zip[at + CENTRAL_SIZE]), nameLength);
        if (e.compressedSize == 0xffffffff || e.size == 0xffffffff || e.localOffset == 0xffffffff) {
            *error = "a zip64 archive, which export does not take";
            return false;
        }
        if (dataStart(zip, e) == 0) {
            *error = "a damaged zip archive (local header of " + e.name + ")";
            return false;
        }
        archive->entries.push_back(std::move(e));
        at += archive->entries.back().centralLength;
    }
    return true;
}

bool readZipEntry(const Bytes& zip, const ZipEntry& e, Bytes* content, std::string* error) {
    const size_t start = dataStart(zip, e);
    if (e.flags & FLAG_ENCRYPTED) {
        *error = "encrypted";
        return false;
    }
    if (e.method == 0) {
        content->assign(zip.begin() + start, zip.begin() + start + e.compressedSize);
    } else if (e.method == 8) {
        if (!inflateRaw(&zip[0] + start, e.compressedSize, e.size, content) ||
            content->size() != e.size) {
            *error = "damaged compressed data";
            return false;
        }
    } else {
        *error = "compression method " + std::to_string(e.method);
        return false;
    }
    if (crc32Of(content->data(), content->size()) != e.crc) {
        *error = "CRC mismatch";
        return false;
    }
    return true;
}

Bytes writeZipCopy(const Bytes& zip, const ZipArchive& archive,
                   const std::map<size_t, Bytes>& replaced, const std::set<size_t>& dropped) {
    Bytes out;
    out.reserve(zip.size());
    // Whatever precedes the first entry (a launcher script, say).
    size_t first = archive.endOffset;
    for (const ZipEntry& e : archive.entries) first = std::min<size_t>(first, e.localOffset);
    out.insert(out.end(), zip.begin(), zip.begin() + first);

    Bytes central;
    uint16_t count = 0;
    for (size_t i = 0; i < archive.entries.size(); ++i) {
        if (dropped.count(i) != 0) continue;
        const ZipEntry& e = archive.entries[i];
        const uint32_t offset = static_cast<uint32_t>(out.size());
        Bytes record(zip.begin() + e.centralOffset,
                     zip.begin() + e.centralOffset + e.centralLength);
        put32(record, 42, offset);
        const auto r = replaced.find(i);
        if (r == replaced.end()) {
            out.insert(out.end(), zip.begin() + e.localOffset, zip.begin() + recordEnd(zip, e));
        } else {
            const Bytes& bytes = r->second;
            const uint32_t crc = crc32Of(bytes.data(), bytes.size());
            const uint32_t size = static_cast<uint32_t>(bytes.size());
            const size_t headerLength =
                LOCAL_SIZE + u16(zip, e.localOffset + 26) + u16(zip, e.localOffset + 28);
            Bytes header(zip.begin() + e.localOffset, zip.begin() + e.localOffset + headerLength);
            const uint16_t flags = e.flags & ~(FLAG_DESCRIPTOR | FLAG_ENCRYPTED);
            put16(header, 6, flags);
            put16(header, 8, 0);
            put32(header, 14, crc);
            put32(header, 18, size);
            put32(header, 22, size);
            out.insert(out.end(), header.begin(), header.end());
            out.insert(out.end(), bytes.begin(), bytes.end());
            put16(record, 8, flags);
            put16(record, 10, 0);
            put32(record, 16, crc);
            put32(record, 20, size);
            put32(record, 24, size);
        }
        central.insert(central.end(), record.begin(), record.end());
        ++count;
    }
    Bytes end(zip.begin() + archive.endOffset, zip.end());
    put16(end, 8, count);
    put16(end, 10, count);
    put32(end, 12, static_cast<uint32_t>(central.size()));
    put32(end, 16, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), central.begin(), central.end());
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

}  // namespace quvcache
