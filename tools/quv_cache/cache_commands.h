// The commands of quv-cache over a scanned cache. Each writes its report to
// out and returns the program's exit status. Removals follow one rule: only
// whole entries go, the .class first (a reader then misses at once, and a
// reader that already opened it finds no .tm and misses too), and a file is
// removed only if it is still the one that was scanned (same type, size and
// modification time), so a store that replaced it since is left alone.
// Temporary files, and .tm files still waiting for their .class, go only
// once they are older than GRACE_NANOS.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "cache_scan.h"

namespace quvcache {

struct PruneOptions {
    std::optional<double> olderThanDays;  // entries last used before now - days
    std::optional<uint64_t> maxSize;      // then least recently used first, until the
                                          // entries take at most this on disk
};

struct RunOptions {
    int64_t now = 0;  // nanoseconds since the epoch
    bool dryRun = false;
    bool verbose = false;         // each file removed
    bool zeroTotals = false;      // stats: then reset the run totals
    bool accessTimesKept = true;  // prune: else it says that last use is the time written
    std::ostream* err = nullptr;  // where errors go; null: to out
};

// The configuration named by prefix, or by a start of it that only one
// configuration has; null (and *error set) otherwise.
const Configuration* findConfiguration(const CacheScan& scan, const std::string& prefix,
                                       std::string* error);

// config: empty for every configuration, or a prefix (or a start of one).
// stats also shows the run totals of the root (and with zeroTotals resets them).
int listCommand(const CacheScan& scan, const std::string& config, const RunOptions& run,
                std::ostream& out);
int statsCommand(const CacheScan& scan, const std::string& config, const RunOptions& run,
                 std::ostream& out);
// 0 when nothing is wrong (or, with fix, everything wrong was removed).
int verifyCommand(const CacheScan& scan, const std::string& config, bool fix, const RunOptions& run,
                  std::ostream& out);
int pruneCommand(const CacheScan& scan, const PruneOptions& prune, const RunOptions& run,
                 std::ostream& out);
int clearCommand(const CacheScan& scan, const std::string& config, const RunOptions& run,
                 std::ostream& out);

// "0 B", "512 B", "1.5 KiB", "12.3 MiB", ...
std::string formatSize(uint64_t bytes);
// "123", "10K", "10k", "10KB", "10KiB", "1.5G", "2T": powers of 1024.
bool parseSize(const std::string& text, uint64_t* bytes);
// A number of days, not negative: "30", "0.5".
bool parseDays(const std::string& text, double* days);

}  // namespace quvcache
