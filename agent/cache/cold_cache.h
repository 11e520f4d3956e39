// A run whose configuration directory is absent when it starts begins with
// an empty cache: until the run stores a class version itself, no lookup of
// it can hit. Such a class is sent to the server without a lookup, and its
// digest, which only names the entry to store, is computed while the server
// works on the request. A class version seen before in the run is looked up
// as in any run, so a second load of the same bytes is served from the cache.
//
// A run that misses entries another process stores meanwhile only asks the
// server more often; what it defines and stores is the same.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/settings.h"

// Notes whether the settings' configuration directory (propCachePath and
// classCachePrefix) is absent now. Called once, when the configuration is in
// place and before the first class is looked up.
void noteCacheColdAtStart(const RunSettings& settings);

// True when the run started with no configuration directory and has not
// seen this class version (its name and bytes) before: a lookup would miss.
// Records the version as seen. False otherwise, and false for every call
// once the record is full.
bool cacheSurelyMisses(const char* name, const unsigned char* data, size_t length);

// A 64-bit key of a class version, from its name, its length and a sample of
// its bytes: equal versions have equal keys; a shared key only costs a
// lookup.
uint64_t classVersionKey(const char* name, const unsigned char* data, size_t length);

// Tests only: as if the run had started with the cache in this state.
void resetCacheColdnessForTests(bool cold);
