// The on-disk cache of server answers (layout, names and .tm format in
// cache_rules.h). Anything that is not a whole entry is a miss, never a wait;
// a store writes each file under a unique temporary name and renames it into
// place, the .tm before the .class, so readers only ever see whole entries.
#pragma once

#include <cstdint>
#include <optional>

#include "base/class_answer.h"
#include "cache/cache_rules.h"

// The entry's answer, the class bytes in memory; nullopt for a miss: no
// entry, anything but a regular file in its place, a file that cannot be
// opened or read, a damaged or oversized file, or no memory (whatever was
// allocated is given back).
std::optional<ClassAnswer> lookupCachedClass(ClassMemory& memory, const ClassCacheEntry& entry);

// Stores an answer: the class bytes and a .tm, or the empty class file of an
// unchanged class. A store that fails leaves no temporary file, prints
// "Could not write the class cache: <what failed>: <path>: <reason>; the
// program goes on without storing this class" (the first of a run at every
// verbosity, later ones from verbosity 2 on), and the program goes on.
void cacheClass(const ClassCacheEntry& entry, const ClassAnswer& answer);

// Stores the unchanged-class marker (an empty class file); fails like cacheClass.
void cacheEmpty(const ClassCacheEntry& entry);

// The first whole entry stored from now on also writes the configuration
// directory's description (see description.h), unless one is there already.
void describeCacheOnFirstStore();

// Tests only: the next failed store is told as the first of the run.
void resetCacheWarningsForTests();

// Creates every directory above the path's last component: 1 when they all
// exist afterwards, 0 when one could not be made (errno set).
int32_t mkdirs(const char* path);
