// What the class load hook did, for the summary line printed at the end.
// Relaxed atomic counters: a few nanoseconds per class, no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct HookCounts {
    uint64_t hooked = 0;         // classes past the name filters
    uint64_t sent = 0;           // sent to the server
    uint64_t replaced = 0;       // of those, answered with new bytes
    uint64_t fromCache = 0;      // answered from the cache
    uint64_t stored = 0;         // answers written to the cache
    uint64_t storeFailures = 0;  // answers the cache could not keep
    uint64_t hookNanos = 0;      // wall time in the hook, summed over threads
    uint64_t afterLoss = 0;      // left unchanged because the server was lost
};

// The class's answer came from the cache. Above verbosity 1 it says so.
void noteCacheAnswer(const char* name);
// The class was sent and the server answered, replaced or not. Above
// verbosity 1 it says so.
void noteServerAnswer(const char* name, bool replaced);
// An answer was written to the cache, or could not be.
void countCacheStored();
// A class left unchanged because the server was lost (agent-on-server-loss=continue).
void countUnchangedAfterLoss();
void countCacheStoreFailed();

// Counts one hooked class and the wall time until it goes out of scope.
class HookScope {
  public:
    HookScope();
    ~HookScope();
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;

  private:
    std::chrono::steady_clock::time_point start_;
};

HookCounts hookCounts();
// "quv-agent: 2140 classes hooked, 254 sent (12 replaced), 1886 from the
// cache, 254 stored, 0 store failures, 83 ms in the hook", and after a lost
// server ", 40 left unchanged after the server was lost"
std::string summaryLine(const HookCounts& counts);

void resetHookCountsForTests();
