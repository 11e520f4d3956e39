#include "cache/cache_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

ClassCacheEntry entryNamed(const std::string& name) {
    ClassCacheEntry e{};
    snprintf(e.classPath, sizeof e.classPath, "%s.class", name.c_str());
    snprintf(e.tmPath, sizeof e.tmPath, "%s.tm", name.c_str());
    e.usable = true;
    return e;
}

ClassAnswer instrumented(const std::string& bytes, std::vector<int32_t> ids) {
    auto* data = static_cast<unsigned char*>(malloc(bytes.size() + 1));
    memcpy(data, bytes.data(), bytes.size());
    return ClassAnswer::instrumented(HeapClassMemory::instance(), data,
                                     static_cast<int32_t>(bytes.size()), std::move(ids));
}

// What the writer stored, in order; stores wait while the gate is shut.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> stored;
    bool open = true;
    int underWay = 0;

    CacheWriter::Store store() {
        return [this](const ClassCacheEntry& e, const ClassAnswer& a) {
            std::unique_lock<std::mutex> lock(mutex);
            ++underWay;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
            std::string what = e.classPath;
            if (a.isInstrumented()) {
                what += " " + std::string(reinterpret_cast<const char*>(a.bytes()),
                                          static_cast<size_t>(a.length()));
                for (int32_t id : a.ids()) what += " " + std::to_string(id);
            } else {
                what += " unchanged";
            }
            stored.push_back(what);
            --underWay;
            changed.notify_all();
        };
    }
    void setOpen(bool value) {
        std::lock_guard<std::mutex> lock(mutex);
        open = value;
        changed.notify_all();
    }
    // Waits until a store has begun (and waits at the gate).
    void awaitStoreUnderWay() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return underWay > 0; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return stored;
    }
};

// Jobs are stored oldest first, each from a copy taken when it was offered:
// the hook's answer is the VM's once the hook returns.
TEST(CacheWriter, StoresCopiesInTheOrderOffered) {
    Recorder recorder;
    CacheWriter writer(1 << 20, recorder.store());
    recorder.setOpen(false);
    {
        ClassAnswer first = instrumented("one", {1, 2});
        ASSERT_TRUE(writer.offer(entryNamed("a/B"), first));
        memset(const_cast<unsigned char*>(first.bytes()), 'X', 3);  // the VM's now
    }
    ASSERT_TRUE(writer.offer(entryNamed("a/B"), ClassAnswer::unchanged()));
    ASSERT_TRUE(writer.offer(entryNamed("c/D"), instrumented("two", {})));
    recorder.setOpen(true);
    EXPECT_EQ(writer.drainAndStop(5s), 0u);
    EXPECT_EQ(
        recorder.snapshot(),
        (std::vector<std::string>{"a/B.class one 1 2", "a/B.class unchanged", "c/D.class two"}));
}

// The queue holds at most its capacity in bytes; when it is full the offer
// is refused (the loading thread then stores itself), and room comes back
// as the writer works.
TEST(CacheWriter, RefusesWhatWouldOverfillTheQueue) {
    Recorder recorder;
    const std::string big(3000, 'b');
    const size_t jobSize = sizeof(ClassCacheEntry) + 2 * big.size();  // well above one job
    CacheWriter writer(3 * jobSize, recorder.store());
    recorder.setOpen(false);
    ASSERT_TRUE(writer.offer(entryNamed("under/Way"), instrumented(big, {})));
    recorder.awaitStoreUnderWay();  // taken off the queue
    int accepted = 0;
    while (accepted < 100 &&
           writer.offer(entryNamed("q/" + std::to_string(accepted)), instrumented(big, {7})))
        ++accepted;
    EXPECT_GE(accepted, 2);
    EXPECT_LE(accepted, 5);
    EXPECT_FALSE(writer.offer(entryNamed("full"), instrumented(big, {})));
    recorder.setOpen(true);
    EXPECT_EQ(writer.drainAndStop(5s), 0u);
    EXPECT_EQ(recorder.snapshot().size(), static_cast<size_t>(accepted) + 1);
    EXPECT_FALSE(writer.offer(entryNamed("late"), instrumented("x", {})))
        << "a stopped writer takes no job";
}

// The drain waits for the queue only so long: what is still queued then is
// dropped and counted; the store under way finishes on its own.
TEST(CacheWriter, DrainStopsAtItsLimitAndDropsTheRest) {
    Recorder recorder;
    {
        CacheWriter writer(1 << 20, recorder.store());
        recorder.setOpen(false);
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(writer.offer(entryNamed("j/" + std::to_string(i)), instrumented("x", {})));
        recorder.awaitStoreUnderWay();
        EXPECT_EQ(writer.drainAndStop(50ms), 3u);
        recorder.setOpen(true);
    }
    std::unique_lock<std::mutex> lock(recorder.mutex);
    recorder.changed.wait(lock, [&] { return recorder.underWay == 0; });
    EXPECT_EQ(recorder.stored, std::vector<std::string>{"j/0.class x"});
}

}  // namespace
