// The run totals of a cache root: what every run that used the cache
// counted (hits, misses, stores, store failures), added by each agent at its
// exit, for a hit rate across runs (quv-cache stats; stats --zero resets).
// One small text file at the root, changed only under an exclusive lock on
// it, so that any number of JVMs can end at once; a lock that cannot be had
// within a moment costs that run's counts, never a wait at exit.
//
//   # quv-agent run totals
//   since=2027-01-03T14:55:00Z
//   runs=12
//   hits=10227
//   misses=310
//   stores=308
//   store-failures=2
#pragma once

#include <cstdint>
#include <string>

#include "base/hook_counts.h"

// The file's name at the root. No name the agent gives a configuration (32
// hexadecimal digits) or a temporary file (".tmp.") can be this one.
constexpr const char* RUN_TOTALS_NAME = "quv$totals.txt";

struct RunTotals {
    int64_t since = 0;  // when counting began (the first run, or the last reset), seconds UTC
    uint64_t runs = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t stores = 0;
    uint64_t storeFailures = 0;
};

// The file's text, and back. Parsing fails on a line without '=', a number
// that is not one, a bad time or a missing "since"; counts not given are 0
// and unknown keys are skipped.
std::string formatRunTotals(const RunTotals& totals);
bool parseRunTotals(const std::string& text, RunTotals* totals);

// One run's counts as the totals take them: hits are answers from the
// cache, misses the classes sent to the server and those left unchanged
// because it was lost.
RunTotals runTotalsOf(const HookCounts& counts);

enum class TotalsStatus {
    Done,
    Busy,     // another process held the file past the wait
    Damaged,  // the file does not parse (read: nothing given; add: started afresh)
    Failed,   // *error holds the system's error number
};

// Adds counts to the totals of the root (a path in the cache's form),
// creating the file, with since = now, when there is none.
TotalsStatus addRunTotals(const char* root, const RunTotals& counts, int64_t now, int* error);

// The totals as they are; Failed with *error ENOENT when there are none.
TotalsStatus readRunTotals(const char* root, RunTotals* totals, int* error);

// Sets every count to 0 and since to now.
TotalsStatus zeroRunTotals(const char* root, int64_t now, int* error);

// At the agent's exit: adds this run's counts to the totals of its cache
// root, when there is one (root not null) and the run looked anything up.
// Silent: a failure costs only these counts.
void recordRunTotals(const char* root) noexcept;
