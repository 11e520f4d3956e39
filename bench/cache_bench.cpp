// The class cache's own cost per entry against the system calls it cannot
// avoid, made by hand (bench/floor.h), on the classes of a real start of
// bench.Startup (the JDK's own classes and the program's, at their real
// sizes), each instrumented entry with three traced ids:
//
//   hit:         lookup  vs  open/fstat/read/close of the .class and the .tm
//   store:       store on a cold root  vs  the .tm then the .class, each
//                written under a fresh temporary name and renamed into place
//                (where the cache, on Linux, links an unnamed file)
//   empty hit:   lookup of an unchanged entry  vs  open/fstat/close
//   empty store: the unchanged answer on a cold root  vs  an exclusive create
//                and close of the empty class file
//
// Directories are made when missing, on both sides. Each pair runs the cache
// and its floor over all the entries, in turn.
//
//   bench_cache_bench [pairs]      (default 11)
//       QUV_BENCH_JDK=<name>: the classes of that JDK's start (default jdk17)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "bench_support.h"
#include "cache/class_cache.h"
#include "floor.h"
#include "java/vm_class_memory.h"

namespace {

using bench::ClassFile;
namespace fs = std::filesystem;

const char PREFIX[] = "0123456789abcdef0123456789abcdef";
const int32_t IDS[] = {11, 12, 13};

// The agent's side: the only calls this benchmark makes of the cache.
enum class Expect { Unchanged, Instrumented };

bool agentLookup(jvmtiEnv* env, const ClassCacheEntry& entry, Expect expected) {
    VmClassMemory memory(env);
    const std::optional<ClassAnswer> answer = lookupCachedClass(memory, entry);
    return answer && answer->isInstrumented() == (expected == Expect::Instrumented);
}

void agentStore(const ClassCacheEntry& entry, const bench::Bytes& bytes) {
    auto* copy = static_cast<unsigned char*>(malloc(bytes.size()));
    memcpy(copy, bytes.data(), bytes.size());
    cacheClass(entry, ClassAnswer::instrumented(HeapClassMemory::instance(), copy,
                                                static_cast<int32_t>(bytes.size()),
                                                std::vector<int32_t>(IDS, IDS + 3)));
}

void agentStoreEmpty(const ClassCacheEntry& entry) { cacheEmpty(entry); }

}  // namespace

int main(int argc, char** argv) {
    const int pairs = bench::intArg(argc, argv, 1, 11);
    const bench::Jdk jdk = bench::benchJdk();
    const std::vector<ClassFile> classes = bench::recordStartClasses(jdk.java());
    if (classes.empty()) return 1;
    const size_t n = classes.size();
    startSettings().propVerbose = 0;
    startSettings().classCachePrefix = const_cast<char*>(PREFIX);
    bench::PlainJvmti jvmti;
    jvmtiEnv* env = jvmti.env();

    bench::TempDir base("quv-cache-bench");
    std::string root = base.file("agent");
    const std::string floorRoot = base.file("floor");
    startSettings().propCachePath = &root[0];
    std::vector<ClassCacheEntry> entries;
    std::vector<std::string> floorStems;
    for (const ClassFile& c : classes) {
        const std::string digest = byhand::md5Hex(c.bytes.data(), c.bytes.size());
        entries.push_back(makeCacheEntry(runSettings(), c.name.c_str(), digest.c_str()));
        if (!entries.back().usable) {
            fprintf(stderr, "no cache entry for %s\n", c.name.c_str());
            return 1;
        }
        floorStems.push_back(byhand::entryStem(floorRoot, PREFIX, c.name.c_str(), digest));
    }

    volatile size_t sink = 0;
    auto readEntry = [&](const std::string& file) {
        unsigned char* data = nullptr;
        size_t size = 0;
        if (!byhand::readFile(file, &data, &size)) abort();
        sink = sink + size;
        free(data);
    };
    auto lookupAll = [&](Expect expected) {
        return bench::microsPer(n, [&] {
            for (const ClassCacheEntry& e : entries) {
                if (!agentLookup(env, e, expected)) abort();
            }
        });
    };

    // Instrumented entries: stores on cold roots, then hits on them.
    const bench::Paired store = bench::runPaired(
        pairs,
        [&] {
            fs::remove_all(root);
            return bench::microsPer(n, [&] {
                for (size_t i = 0; i < n; ++i) agentStore(entries[i], classes[i].bytes);
            });
        },
        [&] {
            fs::remove_all(floorRoot);
            return bench::microsPer(n, [&] {
                for (size_t i = 0; i < n; ++i) {
                    const bench::Bytes& b = classes[i].bytes;
                    if (!byhand::storeEntry(floorStems[i], b.data(), b.size(), 3, IDS)) abort();
                }
            });
        });
    const bench::Paired hit = bench::runPaired(
        pairs, [&] { return lookupAll(Expect::Instrumented); },
        [&] {
            return bench::microsPer(n, [&] {
                for (const std::string& stem : floorStems) {
                    readEntry(stem + ".class");
                    readEntry(stem + ".tm");
                }
            });
        });

    // Unchanged entries.
    const bench::Paired storeEmpty = bench::runPaired(
        pairs,
        [&] {
            fs::remove_all(root);
            return bench::microsPer(n, [&] {
                for (const ClassCacheEntry& e : entries) agentStoreEmpty(e);
            });
        },
        [&] {
            fs::remove_all(floorRoot);
            return bench::microsPer(n, [&] {
                for (const std::string& stem : floorStems) {
                    if (!byhand::storeEmpty(stem)) abort();
                }
            });
        });
    const bench::Paired hitEmpty = bench::runPaired(
        pairs, [&] { return lookupAll(Expect::Unchanged); },
        [&] {
            return bench::microsPer(n, [&] {
                for (const std::string& stem : floorStems) readEntry(stem + ".class");
            });
        });

    printf(
        "class cache, %zu entries of a real start on %s (%zu class bytes on average, median\n"
        "%zu, 3 ids each), %d pairs; us per entry, the cache (A) against its floor by hand (B)\n",
        n, jdk.name.c_str(), bench::averageSize(classes), bench::medianSize(classes), pairs);
    bench::printHeader("cache us", "floor us", "");
    bench::printPaired("hit (.class and .tm read)", hit);
    bench::printPaired("cold store (.tm and .class)", store);
    bench::printPaired("empty hit (unchanged class)", hitEmpty);
    bench::printPaired("empty store (unchanged class)", storeEmpty);
    return 0;
}
