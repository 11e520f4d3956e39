// Cache stores off the loading thread: one native thread of the agent's own
// (never attached to the VM, never calling JNI or JVMTI) takes store jobs
// from a queue bounded in bytes, oldest first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/class_answer.h"
#include "cache/cache_rules.h"

class CacheWriter {
  public:
    using Store = std::function<void(const ClassCacheEntry&, const ClassAnswer&)>;

    // Starts the thread. Jobs wait while they hold fewer than capacity bytes.
    CacheWriter(size_t capacity, Store store);
    // Stops as drainAndStop(0) does.
    ~CacheWriter();
    CacheWriter(const CacheWriter&) = delete;
    CacheWriter& operator=(const CacheWriter&) = delete;

    // Queues a copy of the answer (its bytes, its ids) and the entry's paths.
    // False when the queue has no room for it, or the writer has stopped: the
    // caller stores it itself.
    bool offer(const ClassCacheEntry& entry, const ClassAnswer& answer);

    // Lets the writer work until the queue is empty or limit has passed,
    // then stops it; the jobs still queued are dropped, and their number
    // returned. A store under way at the limit finishes on its own.
    size_t drainAndStop(std::chrono::milliseconds limit);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The agent's writer, wanted only when a cache path is set; its thread
// starts with the first store.
void startCacheWriter();

// Stores the answer through the writer when it has room, or right here.
void storeInCache(const ClassCacheEntry& entry, const ClassAnswer& answer);

// At unload: drains the writer for at most about 2 s, then drops the rest.
void stopCacheWriter();
