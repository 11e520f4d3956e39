// The class cache's rules, free of any file access: the configuration's
// directory name (the prefix), which class names may become cache files, the
// two paths of an entry (from the settings' cache root and prefix), and the
// traced-methods (.tm) file format.
//
//   <root>/<classCachePrefix>/<package dirs>/<Simple>.<md5>.class  (+ .tm)
//
// A '$' in the class name becomes '_' in the file name. The .class file holds
// the server's bytes verbatim, or nothing when the class stays unchanged; the
// .tm beside an instrumented one holds a big-endian count and that many ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/settings.h"

constexpr int CACHE_PATH_SIZE = 2000;  // a path holds at most 1999 characters

struct ClassCacheEntry {
    char classPath[CACHE_PATH_SIZE];
    char tmPath[CACHE_PATH_SIZE];
    // False when the class must stay out of the cache (see isCacheableName,
    // and paths too long for the buffers or for the platform). Lookups of
    // such an entry miss and stores do nothing.
    bool usable;
};

// The configuration's directory name: the MD5 text of "<working set>/<structure db id>".
std::string classCachePrefixOf(const std::string& workingSet, const std::string& structDbId);

// Builds the entry of a class version from the settings' propCachePath and
// classCachePrefix (not usable when propCachePath is null).
ClassCacheEntry makeCacheEntry(const RunSettings& settings, const char* className,
                               const char* digest);

// Whether the cache root leaves room for the shortest entry of any class
// (a one-letter name in the default package).
bool cacheRootHoldsAnEntry(const char* root);

// Whether a class name (length bytes, no NUL among them) can name cache files
// below the prefix directory on every platform: relative; no empty, "." or
// ".." segment; none of \ : < > " | ? * or a control character; well-formed
// (modified) UTF-8, which Windows can turn into a UTF-16 name; no segment
// that is a Windows device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, also
// with an extension, in any case); no package segment ending in '.' or ' ',
// which Windows drops; and every file or directory name at most 255 bytes.
bool isCacheableName(const char* name, size_t length);

// The most traced-method ids one class can have: one per method a class file
// can declare.
constexpr int32_t MAX_TRACED_METHODS = 65535;

// The largest class an instrumentation server sends (quv-server refuses a
// longer request): a cached .class file past it is no answer of a server.
constexpr uint64_t MAX_CACHED_CLASS_SIZE = uint64_t{64} << 20;

// Whether a .class file of this size can hold a server's answer. A larger
// one is a miss, told from its size alone, never read.
constexpr bool isClassFileSize(uint64_t size) { return size <= MAX_CACHED_CLASS_SIZE; }

// The .tm file of count identifiers is 4 + 4 * count bytes.
constexpr size_t tracedMethodsFileSize(int32_t count) { return 4 + 4 * static_cast<size_t>(count); }

// Writes the .tm file's bytes for count identifiers into out, which holds
// tracedMethodsFileSize(count) bytes.
void encodeTracedMethods(int32_t count, const int32_t* ids, unsigned char* out);

// Whether a file of this size can be a .tm file at all, of at most
// MAX_TRACED_METHODS identifiers; those it would hold are (size - 4) / 4.
bool isTracedMethodsFileSize(uint64_t size);

// Decodes a whole .tm file of size bytes: false when its count is negative or
// disagrees with its size. ids receives (size - 4) / 4 identifiers and may
// be the very storage of file: each one is written after its bytes are read.
bool decodeTracedMethods(const unsigned char* file, size_t size, int32_t* count, int32_t* ids);
