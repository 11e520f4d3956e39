#include "cache/cold_cache.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "platform/files.h"

namespace {

// Class versions a run records (a few MiB at most); past them every class
// is looked up.
constexpr size_t MAX_SEEN_VERSIONS = size_t{1} << 18;
// Words of the class bytes in a key, spread evenly over them.
constexpr size_t SAMPLED_WORDS = 64;

std::atomic<bool> coldAtStart{false};

struct Seen {
    std::mutex mutex;
    std::unordered_set<uint64_t> keys;
};

// Never destroyed: loading threads may still ask while static destructors run.
Seen& seen() {
    static Seen* const instance = new Seen();
    return *instance;
}

uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v;
    h *= 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
}

uint64_t wordAt(const unsigned char* p) {
    uint64_t w = 0;
    memcpy(&w, p, sizeof w);
    return w;
}

}  // namespace

uint64_t classVersionKey(const char* name, const unsigned char* data, size_t length) {
    uint64_t h = mix(0x243F6A8885A308D3ULL, length);
    for (const char* p = name; *p != '\0'; ++p) h = mix(h, static_cast<unsigned char>(*p));
    const size_t words = length / 8;
    if (words <= SAMPLED_WORDS) {
        for (size_t i = 0; i < words; ++i) h = mix(h, wordAt(data + 8 * i));
    } else {
        // From the first word to the last.
        for (size_t i = 0; i < SAMPLED_WORDS; ++i)
            h = mix(h, wordAt(data + 8 * (i * (words - 1) / (SAMPLED_WORDS - 1))));
    }
    uint64_t tail = 0;
    if (length % 8 != 0) memcpy(&tail, data + 8 * words, length % 8);
    return mix(h, tail);
}

void noteCacheColdAtStart(const RunSettings& settings) {
    if (settings.propCachePath == nullptr) return;
    const std::string configDir =
        std::string(settings.propCachePath) + "/" + settings.classCachePrefix;
    coldAtStart = !files::nameExists(configDir.c_str());
}

bool cacheSurelyMisses(const char* name, const unsigned char* data, size_t length) {
    if (!coldAtStart.load(std::memory_order_relaxed)) return false;
    const uint64_t key = classVersionKey(name, data, length);
    Seen& record = seen();
    std::lock_guard<std::mutex> lock(record.mutex);
    if (record.keys.size() >= MAX_SEEN_VERSIONS) return false;
    return record.keys.insert(key).second;
}

void resetCacheColdnessForTests(bool cold) {
    coldAtStart = cold;
    Seen& record = seen();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.keys.clear();
}
