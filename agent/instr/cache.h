// The on-disk cache of the instrumentation server's answers, keyed by server
// configuration, class name and the MD5 of the class bytes:
//   <root>/<classCachePrefix>/<package dirs>/<Simple>.<md5>.class  (+ .tm)
// A '$' in the class name becomes '_' in the file name. The .class file holds
// the server's bytes verbatim, or nothing when the class stays unchanged; the
// .tm beside an instrumented one holds a big-endian count and that many ids.
//
// Files are written under a temporary name in their directory and renamed
// into place, the .tm before the .class, so a reader (another thread or
// another JVM on the same root) never sees a partial entry.
#pragma once

#include <jvmti.h>

#include <cstdint>

constexpr int CACHE_PATH_SIZE = 2000;  // a path holds at most 1999 characters

struct ClassCacheEntry {
    char classPath[CACHE_PATH_SIZE];
    char tmPath[CACHE_PATH_SIZE];
    // False when the class must stay out of the cache: its paths would not
    // fit, a file name would be over 255 characters, or its name would lead
    // outside the cache root (empty, ".", ".." segments, a leading '/', a
    // backslash). Lookups of such an entry miss and stores do nothing.
    bool usable;
};

enum CacheLookupResult { CACHE_MISS, CACHE_UNCHANGED, CACHE_INSTRUMENTED };

// Builds the entry of a class version from propCachePath and classCachePrefix.
ClassCacheEntry makeCacheEntry(const char* className, const char* digest);

// CACHE_INSTRUMENTED: *newClassData (from jvmti Allocate) and *newClassDataLen
// are set and *count / *ids (new[]-allocated) filled. CACHE_UNCHANGED: count 0,
// ids null, class data untouched. CACHE_MISS: nothing set; also for a damaged
// .tm or a failed Allocate (whatever was allocated is given back). An entry
// that exists but cannot be checked or read ends the agent.
CacheLookupResult lookupCachedClass(jvmtiEnv* jvmti, const ClassCacheEntry& entry,
                                    jint* newClassDataLen, unsigned char** newClassData,
                                    int32_t* count, int32_t** ids);

// Stores an instrumented answer; ends the agent on failure.
void cacheClass(const ClassCacheEntry& entry, const unsigned char* classData, int32_t length,
                int32_t count, const int32_t* ids);

// Stores the answer that the class stays unchanged; ends the agent on failure.
void cacheEmpty(const ClassCacheEntry& entry);

// Creates every directory above the path's last component. 1 on success, 0 on failure.
int32_t mkdirs(const char* path);
