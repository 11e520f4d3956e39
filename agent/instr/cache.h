// The on-disk cache of the instrumentation server's answers, keyed by server
// configuration, class name and the MD5 of the class bytes; the layout, the
// name rule and the .tm format are in cache_rules.h.
//
// A lookup opens each of the entry's files once, takes its size from the open
// file and reads it in one go, the class bytes straight into memory from
// JVMTI Allocate. Whatever cannot be a complete entry (no file, a FIFO or
// device, a damaged .tm, a file being replaced on Windows) is a miss, never a
// wait.
//
// A store writes each file under a temporary name of its own beside the final
// one (".tmp." and 128 random bits, created exclusively, so no other thread,
// process or host ever writes the same file) and renames it into place, the
// .tm before the .class: a reader never sees a partial entry, and a store
// that fails removes its temporary file before the agent ends. The empty
// class file of an unchanged class cannot be partial: where its name is free
// it is created in place, exclusively, and only replaced through a temporary
// file where a file is there already. Stores take
// no lock: the class load hook makes them after the server exchange, outside
// loadMutex, and stores of one entry from several threads or processes only
// overwrite each other with whole files.
#pragma once

#include <jvmti.h>

#include <cstdint>

#include "cache/cache_rules.h"

enum CacheLookupResult { CACHE_MISS, CACHE_UNCHANGED, CACHE_INSTRUMENTED };

// CACHE_INSTRUMENTED: *newClassData (from jvmti Allocate) and *newClassDataLen
// are set and *count / *ids (new[]-allocated) filled. CACHE_UNCHANGED: count 0,
// ids null, class data untouched. CACHE_MISS: nothing set; also for a damaged
// .tm or a failed Allocate (whatever was allocated is given back). An entry
// that exists but cannot be read (a directory in its place, a read error)
// ends the agent with a message naming the file and the reason.
CacheLookupResult lookupCachedClass(jvmtiEnv* jvmti, const ClassCacheEntry& entry,
                                    jint* newClassDataLen, unsigned char** newClassData,
                                    int32_t* count, int32_t** ids);

// Stores an instrumented answer; ends the agent on failure, naming the file
// and the reason, and leaving no temporary file behind.
void cacheClass(const ClassCacheEntry& entry, const unsigned char* classData, int32_t length,
                int32_t count, const int32_t* ids);

// Stores the answer that the class stays unchanged; fails like cacheClass.
void cacheEmpty(const ClassCacheEntry& entry);

// Creates every directory above the path's last component. 1 on success, 0
// on failure (errno set).
int32_t mkdirs(const char* path);
