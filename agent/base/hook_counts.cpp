#include "base/hook_counts.h"

#include <atomic>

#include "base/output.h"
#include "base/settings.h"

namespace {

// Each on a line of its own: loading threads add to them side by side.
struct alignas(64) Counter {
    std::atomic<uint64_t> value{0};

    // Relaxed order suffices because no other data is published through a counter; the addition
    // itself still loses no update.
    void add(uint64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
    uint64_t get() const { return value.load(std::memory_order_relaxed); }
    void reset() { value.store(0, std::memory_order_relaxed); }
};

// Trivially destructible in effect: read while exit() runs.
Counter hooked, sent, replaced, fromCache, stored, storeFailures, hookNanos, afterLoss;

}  // namespace

void noteCacheAnswer(const char* name) {
    fromCache.add(1);
    if (runSettings().propVerbose > 1) agent_printf("Answered from the cache: %s\n", name);
}

void noteServerAnswer(const char* name, bool isReplaced) {
    sent.add(1);
    if (isReplaced) replaced.add(1);
    if (runSettings().propVerbose > 1)
        agent_printf("Answered by the server: %s (%s)\n", name,
                     isReplaced ? "replaced" : "unchanged");
}

void countCacheStored() { stored.add(1); }
void countCacheStoreFailed() { storeFailures.add(1); }
void countUnchangedAfterLoss() { afterLoss.add(1); }

HookScope::HookScope() : start_(std::chrono::steady_clock::now()) { hooked.add(1); }

// Runs on every way out of the scope, early returns and exceptions included. Threads add their
// times side by side, so the sum can exceed the time that passed.
HookScope::~HookScope() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    hookNanos.add(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

HookCounts hookCounts() {
    HookCounts c;
    c.hooked = hooked.get();
    c.sent = sent.get();
    c.replaced = replaced.get();
    c.fromCache = fromCache.get();
    c.stored = stored.get();
    c.storeFailures = storeFailures.get();
    c.hookNanos = hookNanos.get();
    c.afterLoss = afterLoss.get();
    return c;
}

std::string summaryLine(const HookCounts& c) {
    auto n = [](uint64_t v) { return std::to_string(v); };
    return "quv-agent: " + n(c.hooked) + (c.hooked == 1 ? " class" : " classes") + " hooked, " +
           n(c.sent) + " sent (" + n(c.replaced) + " replaced), " + n(c.fromCache) +
           " from the cache, " + n(c.stored) + " stored, " + n(c.storeFailures) + " store " +
           (c.storeFailures == 1 ? "failure" : "failures") + ", " +
           n((c.hookNanos + 500000) / 1000000) + " ms in the hook" +
           (c.afterLoss > 0 ? ", " + n(c.afterLoss) + " left unchanged after the server was lost"
                            : "");
}

void resetHookCountsForTests() {
    for (Counter* c :
         {&hooked, &sent, &replaced, &fromCache, &stored, &storeFailures, &hookNanos, &afterLoss})
        c->reset();
}
