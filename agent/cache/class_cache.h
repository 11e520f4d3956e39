// The on-disk cache of the instrumentation server's answers, keyed by server
// configuration, class name and the MD5 of the class bytes; the layout, the
// name rule and the .tm format are in cache_rules.h.
//
// A lookup opens each of the entry's files once, takes its size from the open
// file and reads it in one go, the class bytes straight into the memory given
// (the VM's, in the agent). Whatever cannot be a complete entry (no file, a
// FIFO, device or directory, a damaged or oversized file, a read error, a
// file being replaced on Windows) is a miss, never a wait and never an end.
//
// A store writes each file under a temporary name of its own beside the final
// one (".tmp." and 128 random bits, created exclusively, so no other thread,
// process or host ever writes the same file) and renames it into place, the
// .tm before the .class: a reader never sees a partial entry. The empty class
// file of an unchanged class cannot be partial: where its name is free it is
// created in place, exclusively, and only replaced through a temporary file
// where a file is there already. Stores take no lock (the agent's writer
// thread makes them, see cache_writer.h), and stores of one entry from
// several threads or processes only overwrite each other with whole files.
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
