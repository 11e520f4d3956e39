#include "cache/cache_rules.h"

#include <cstdio>
#include <cstring>

#include "base/output.h"
#include "base/settings.h"
#include "base/text.h"
#include "cache/md5.h"
#include "platform/files.h"
#include "protocol/big_endian.h"

namespace {

// The longest file or directory name that every supported file system takes.
constexpr size_t MAX_NAME_LENGTH = 255;
// ".<32 hex digits>.class": what an entry's file name adds to the simple name.
constexpr size_t CLASS_SUFFIX_LENGTH = 1 + 32 + 6;

bool isForbiddenCharacter(unsigned char c) {
    return c < 0x20 || c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' ||
           c == '?' || c == '*';
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows opens a device for these names, with any extension and trailing
// spaces before it: "nul", "Con.Foo", "COM1 .x". The digit of COM and LPT may
// also be a Latin-1 superscript 1, 2 or 3 (UTF-8 C2 B9, C2 B2, C2 B3).
bool isDeviceName(const char* segment, size_t length) {
    size_t stem = 0;
    while (stem < length && segment[stem] != '.') ++stem;
    while (stem > 0 && segment[stem - 1] == ' ') --stem;
    char s[5] = {0};
    if (stem < 3 || stem > 5) return false;
    for (size_t i = 0; i < 3; ++i) s[i] = upper(segment[i]);
    const bool three = strncmp(s, "CON", 3) == 0 || strncmp(s, "PRN", 3) == 0 ||
                       strncmp(s, "AUX", 3) == 0 || strncmp(s, "NUL", 3) == 0;
    if (stem == 3) return three;
    if (strncmp(s, "COM", 3) != 0 && strncmp(s, "LPT", 3) != 0) return false;
    const auto* rest = reinterpret_cast<const unsigned char*>(segment + 3);
    if (stem == 4) return rest[0] >= '0' && rest[0] <= '9';
    return rest[0] == 0xC2 && (rest[1] == 0xB9 || rest[1] == 0xB2 || rest[1] == 0xB3);
}

// The length of the well-formed (modified) UTF-8 sequence at p, whose lead
// byte is 0x80 or above, or 0 when it is malformed or encodes a control
// character (the modified form of NUL, C0 80): such a name has no file name
// on Windows, which converts it to UTF-16.
size_t multiByteLength(const unsigned char* p, size_t left) {
    uint32_t cp = 0;
    const size_t n = decodeUtf8(p, left, Utf8Form::Modified, &cp);
    return cp < 0x20 ? 0 : n;
}

}  // namespace

bool isCacheableName(const char* name, size_t length) {
    if (name == nullptr || length == 0) return false;
    size_t segmentStart = 0;
    for (size_t i = 0; i <= length; ++i) {
        const bool last = i == length;
        if (!last && name[i] != '/') {
            const auto c = static_cast<unsigned char>(name[i]);
            if (c >= 0x80) {
                const size_t n =
                    multiByteLength(reinterpret_cast<const unsigned char*>(name + i), length - i);
                if (n == 0) return false;
                i += n - 1;
            } else if (isForbiddenCharacter(c)) {
                return false;
            }
            continue;
        }
        const char* segment = name + segmentStart;
        const size_t segmentLength = i - segmentStart;
        if (segmentLength == 0) return false;  // also a leading '/'
        if (segmentLength == 1 && segment[0] == '.') return false;
        if (segmentLength == 2 && segment[0] == '.' && segment[1] == '.') return false;
        if (isDeviceName(segment, segmentLength)) return false;
        const char end = segment[segmentLength - 1];
        if (!last && (end == '.' || end == ' ')) return false;
        if (segmentLength + (last ? CLASS_SUFFIX_LENGTH : 0) > MAX_NAME_LENGTH) return false;
        segmentStart = i + 1;
    }
    return true;
}

ClassCacheEntry makeCacheEntry(const RunSettings& settings, const char* className,
                               const char* digest) {
    ClassCacheEntry entry;
    entry.usable = false;
    entry.classPath[0] = '\0';
    entry.tmPath[0] = '\0';

    const size_t length = className != nullptr ? strlen(className) : 0;
    if (settings.propCachePath != nullptr && length < CACHE_PATH_SIZE &&
        isCacheableName(className, length)) {
        char mangled[CACHE_PATH_SIZE];
        for (size_t i = 0; i <= length; ++i) {
            mangled[i] = className[i] == '$' ? '_' : className[i];
        }
        const int classLength =
            snprintf(entry.classPath, CACHE_PATH_SIZE, "%s/%s/%s.%s.class", settings.propCachePath,
                     settings.classCachePrefix, mangled, digest);
        const int tmLength =
            snprintf(entry.tmPath, CACHE_PATH_SIZE, "%s/%s/%s.%s.tm", settings.propCachePath,
                     settings.classCachePrefix, mangled, digest);
        // A cut path could name another entry's file, and a path the platform
        // cannot open would fail the store: such a class stays out. The .class
        // path is the longer one; a temporary name is never longer than it.
        entry.usable = classLength >= 0 && classLength < CACHE_PATH_SIZE && tmLength >= 0 &&
                       tmLength < CACHE_PATH_SIZE &&
                       static_cast<size_t>(classLength) <= files::maxPathLength();
    }
    agent_flush();
    return entry;
}

bool cacheRootHoldsAnEntry(const char* root) {
    // "/<prefix>/X.<md5>.class"
    const size_t shortest = strlen(root) + 1 + 32 + 1 + 1 + CLASS_SUFFIX_LENGTH;
    return shortest < CACHE_PATH_SIZE && shortest <= files::maxPathLength();
}

void encodeTracedMethods(int32_t count, const int32_t* ids, unsigned char* out) {
    quvproto::putI32(out, count);
    for (int32_t i = 0; i < count; ++i) quvproto::putI32(out + 4 + 4 * i, ids[i]);
}

bool isTracedMethodsFileSize(uint64_t size) {
    return size >= 4 && (size - 4) % 4 == 0 && (size - 4) / 4 <= uint64_t{MAX_TRACED_METHODS};
}

bool decodeTracedMethods(const unsigned char* file, size_t size, int32_t* count, int32_t* ids) {
    if (!isTracedMethodsFileSize(size)) return false;
    const int32_t n = quvproto::getI32(file);
    if (n < 0 || static_cast<size_t>(n) != (size - 4) / 4) return false;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t id = quvproto::getI32(file + 4 + 4 * static_cast<size_t>(i));
        memcpy(&ids[i], &id, sizeof id);
    }
    *count = n;
    return true;
}

std::string classCachePrefixOf(const std::string& workingSet, const std::string& structDbId) {
    const std::string text = workingSet + "/" + structDbId;
    unsigned char digest[MD5_SIZE];
    md5_buffer(text.data(), static_cast<unsigned int>(text.size()), digest);
    char prefix[MD5_STRING_SIZE];
    md5_sig_to_string(digest, prefix, MD5_STRING_SIZE);
    return prefix;
}
