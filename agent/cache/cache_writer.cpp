#include "cache/cache_writer.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/output.h"
#include "base/settings.h"
#include "cache/class_cache.h"

namespace {

// A few tens of MiB: a start's worth of classes.
constexpr size_t WRITER_CAPACITY = size_t{32} << 20;
constexpr std::chrono::milliseconds UNLOAD_DRAIN_LIMIT{2000};
// The writer gathers up to this many jobs, or waits this long, before storing.
constexpr size_t BATCH_JOBS = 64;
constexpr std::chrono::milliseconds BATCH_WAIT{10};

struct Job {
    ClassCacheEntry entry;
    ClassAnswer answer;
    size_t bytes;
};

}  // namespace

// Shared with the thread, which may outlive the writer when a store hangs.
struct CacheWriter::State {
    explicit State(size_t c, Store s) : capacity(c), store(std::move(s)) {}

    const size_t capacity;
    const Store store;
    std::mutex mutex;
    std::condition_variable work;  // a first job, a full batch, draining or stopping
    std::condition_variable idle;  // the queue emptied and no store under way
    std::deque<Job> jobs;
    size_t queued = 0;      // bytes of the queued jobs
    bool sleeping = false;  // waiting for a first job
    bool storing = false;
    bool draining = false;
    bool stopping = false;

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            sleeping = true;
            work.wait(lock, [&] { return stopping || !jobs.empty(); });
            sleeping = false;
            // One wake-up for a batch of stores, not one for each.
            work.wait_for(lock, BATCH_WAIT,
                          [&] { return stopping || draining || jobs.size() >= BATCH_JOBS; });
            while (!stopping && !jobs.empty()) {
                {
                    Job job = std::move(jobs.front());
                    jobs.pop_front();
                    queued -= job.bytes;
                    storing = true;
                    lock.unlock();
                    try {
                        store(job.entry, job.answer);
                    } catch (...) {
                        // A store that cannot even be tried (no memory) is a store not made.
                    }
                }
                lock.lock();
                storing = false;
            }
            if (stopping) return;
            idle.notify_all();
        }
    }

    // After a job is queued: wakes the writer for the first of a batch and
    // when the batch is full.
    void wake() {
        if ((sleeping && jobs.size() == 1) || jobs.size() == BATCH_JOBS) work.notify_one();
    }
};

CacheWriter::CacheWriter(size_t capacity, Store store)
    : state_(std::make_shared<State>(capacity, std::move(store))) {
    std::thread([state = state_] { state->run(); }).detach();
}

CacheWriter::~CacheWriter() { drainAndStop(std::chrono::milliseconds(0)); }

bool CacheWriter::offer(const ClassCacheEntry& entry, const ClassAnswer& answer) {
    const size_t bytes =
        sizeof(Job) + static_cast<size_t>(answer.length()) + answer.ids().size() * sizeof(int32_t);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopping || state_->queued + bytes > state_->capacity) return false;
    }
    // Copied outside the lock; the hook's answer goes to the VM on return.
    Job job{entry, ClassAnswer::unchanged(), bytes};
    if (!answer.copyTo(HeapClassMemory::instance(), &job.answer)) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping || state_->queued + bytes > state_->capacity) return false;
    state_->queued += bytes;
    state_->jobs.push_back(std::move(job));
    state_->wake();
    return true;
}

size_t CacheWriter::drainAndStop(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->draining = true;
    state_->work.notify_all();
    state_->idle.wait_for(lock, limit, [&] { return state_->jobs.empty() && !state_->storing; });
    const size_t dropped = state_->jobs.size();
    state_->stopping = true;
    state_->jobs.clear();
    state_->queued = 0;
    state_->work.notify_all();
    return dropped;
}

namespace {

// Never destroyed: a fatal exit runs static destructors while loading
// threads may still offer jobs. Made by the first store, so that a run that
// stores nothing (a warm cache) starts no thread.
std::atomic<CacheWriter*> agentWriter{nullptr};
std::atomic<bool> writerWanted{false};
std::once_flag writerMade;  // trivially destructible, like the flags above

CacheWriter* writerForStore() {
    CacheWriter* writer = agentWriter.load();
    if (writer != nullptr || !writerWanted.load()) return writer;
    std::call_once(writerMade, [] { agentWriter = new CacheWriter(WRITER_CAPACITY, &cacheClass); });
    return agentWriter.load();
}

}  // namespace

void startCacheWriter() { writerWanted = true; }

void storeInCache(const ClassCacheEntry& entry, const ClassAnswer& answer) {
    if (!entry.usable) return;
    CacheWriter* writer = writerForStore();
    if (writer == nullptr || !writer->offer(entry, answer)) cacheClass(entry, answer);
}

void stopCacheWriter() {
    // Later stores are made right where they come; one making the writer
    // just now finishes first, and its writer is drained like any.
    writerWanted = false;
    std::call_once(writerMade, [] {});
    CacheWriter* writer = agentWriter.load();
    if (writer == nullptr) return;
    const size_t dropped = writer->drainAndStop(UNLOAD_DRAIN_LIMIT);
    if (dropped > 0 && runSettings().propVerbose > 0) {
        agent_printf("Class cache: %zu stores dropped at exit\n", dropped);
        agent_flush();
    }
}
