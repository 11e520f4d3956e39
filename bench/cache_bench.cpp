// The class cache's own cost against the system calls it cannot avoid, on a
// few hundred real entries (the 300 class files of the hook.Many fixture, each
// with three traced ids):
//   hit:   lookupCachedClass  vs  open + fstat + read + close of the same
//          .class and .tm per entry (into malloc'd memory)
//   store: cacheClass on a cold root  vs  plain open(O_CREAT|O_TRUNC) +
//          write + close of the same two files per entry, and vs the same
//          writes each made under one temporary name and renamed into place
//   empty: cacheEmpty on a cold root (the answer "unchanged")  vs  a plain
//          create + close of the empty class file; and the hits on those
//          entries vs open + fstat + close
// Each pair alternates in one process; the medians per entry and their ratio
// are printed. Figures only: nothing here passes or fails.
//
//   bench_cache_bench [rounds]      (default 21)
#include <fcntl.h>
#include <jvmti.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "base/settings.h"
#include "cache/class_cache.h"
#include "java_runner.h"
#include "test_server.h"

namespace {

using bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char PREFIX[] = "0123456789abcdef0123456789abcdef";
const char DIGEST[] = "d41d8cd98f00b204e9800998ecf8427e";

struct Entry {
    std::string name;
    quvtest::Bytes classBytes;
    ClassCacheEntry paths;
};

const int32_t IDS[] = {11, 12, 13};

template <typename F>
double microsPerEntry(size_t entries, F&& body) {
    const auto start = Clock::now();
    body();
    const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
    return elapsed.count() / static_cast<double>(entries);
}

// Reads one file the plain way: open, fstat, read of the whole, close.
void rawRead(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) abort();
    struct stat st {};
    if (fstat(fd, &st) != 0) abort();
    auto* buf = static_cast<unsigned char*>(malloc(static_cast<size_t>(st.st_size) + 1));
    if (read(fd, buf, static_cast<size_t>(st.st_size)) != st.st_size) abort();
    close(fd);
    free(buf);
}

void rawWrite(const std::string& path, const void* data, size_t n) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, data, n) != static_cast<ssize_t>(n)) abort();
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 21;
    propVerbose = 0;
    classCachePrefix = const_cast<char*>(PREFIX);

    quvtest::TempDir base("quv-cache-bench");
    std::string root = base.file("root");
    propCachePath = &root[0];

    std::vector<Entry> entries;
    for (int i = 0; i < 300; ++i) {
        char name[32];
        snprintf(name, sizeof name, "hook/Many$C%03d", i);
        Entry e;
        e.name = name;
        e.classBytes = quvtest::loadClassFile(quvtest::fixtureClassFile("hook", name));
        e.paths = makeCacheEntry(name, DIGEST);
        entries.push_back(std::move(e));
    }
    size_t totalBytes = 0;
    for (const Entry& e : entries) totalBytes += e.classBytes.size();
    auto storeAll = [&] {
        for (const Entry& e : entries) {
            auto* bytes = static_cast<unsigned char*>(malloc(e.classBytes.size()));
            memcpy(bytes, e.classBytes.data(), e.classBytes.size());
            storeCachedClass(e.paths, ClassAnswer::instrumented(
                                          HeapClassMemory::instance(), bytes,
                                          static_cast<int32_t>(e.classBytes.size()),
                                          std::vector<int32_t>(IDS, IDS + 3)));
        }
    };
    storeAll();
    // Every entry looked up, each expected to give `expected`.
    auto lookupAll = [&](bool instrumented) {
        for (const Entry& e : entries) {
            const std::optional<ClassAnswer> a =
                lookupCachedClass(HeapClassMemory::instance(), e.paths);
            if (!a || a->isInstrumented() != instrumented) abort();
        }
    };

    // --- hits ---
    std::vector<double> lookup, raw;
    for (int r = 0; r < rounds; ++r) {
        lookup.push_back(microsPerEntry(entries.size(), [&] { lookupAll(true); }));
        raw.push_back(microsPerEntry(entries.size(), [&] {
            for (const Entry& e : entries) {
                rawRead(e.paths.classPath);
                rawRead(e.paths.tmPath);
            }
        }));
    }

    // --- cold stores ---
    std::vector<double> store, plain, renamed;
    const std::string plainDir = base.file("plain");
    auto plainStem = [&](const Entry& e) {
        return plainDir + "/" + e.name.substr(5) + "." + DIGEST;
    };
    unsigned char tm[16] = {0, 0, 0, 3, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0, 13};
    for (int r = 0; r < rounds; ++r) {
        fs::remove_all(root);
        store.push_back(microsPerEntry(entries.size(), storeAll));
        fs::remove_all(plainDir);
        plain.push_back(microsPerEntry(entries.size(), [&] {
            fs::create_directories(plainDir);
            for (const Entry& e : entries) {
                const std::string stem = plainStem(e);
                rawWrite(stem + ".tm", tm, sizeof tm);
                rawWrite(stem + ".class", e.classBytes.data(), e.classBytes.size());
            }
        }));
        fs::remove_all(plainDir);
        renamed.push_back(microsPerEntry(entries.size(), [&] {
            fs::create_directories(plainDir);
            const std::string temp = plainDir + "/.tmp.0123456789abcdef0123456789abcdef";
            for (const Entry& e : entries) {
                const std::string stem = plainStem(e);
                rawWrite(temp, tm, sizeof tm);
                rename(temp.c_str(), (stem + ".tm").c_str());
                rawWrite(temp, e.classBytes.data(), e.classBytes.size());
                rename(temp.c_str(), (stem + ".class").c_str());
            }
        }));
    }

    // --- unchanged entries: cold stores, then hits ---
    std::vector<double> storeEmpty, plainEmpty, lookupEmpty, rawEmpty;
    auto emptyPath = [&](const Entry& e) { return plainStem(e) + ".class"; };
    for (int r = 0; r < rounds; ++r) {
        fs::remove_all(root);
        storeEmpty.push_back(microsPerEntry(entries.size(), [&] {
            for (const Entry& e : entries) storeCachedClass(e.paths, ClassAnswer::unchanged());
        }));
        fs::remove_all(plainDir);
        plainEmpty.push_back(microsPerEntry(entries.size(), [&] {
            fs::create_directories(plainDir);
            for (const Entry& e : entries) rawWrite(emptyPath(e), nullptr, 0);
        }));
        lookupEmpty.push_back(microsPerEntry(entries.size(), [&] { lookupAll(false); }));
        rawEmpty.push_back(microsPerEntry(entries.size(), [&] {
            for (const Entry& e : entries) {
                const int fd = open(emptyPath(e).c_str(), O_RDONLY | O_CLOEXEC);
                struct stat st {};
                if (fd < 0 || fstat(fd, &st) != 0 || st.st_size != 0) abort();
                close(fd);
            }
        }));
    }

    printf("class cache, %zu entries (%zu class bytes on average, 3 ids), %d rounds, medians\n",
           entries.size(), totalBytes / entries.size(), rounds);
    printf("%-44s %10s\n", "", "us/entry");
    printf("%-44s %10.2f\n", "hit: lookupCachedClass", median(lookup));
    printf("%-44s %10.2f\n", "hit: open+fstat+read+close of .class and .tm", median(raw));
    printf("%-44s %10.2f\n", "cold store: cacheClass", median(store));
    printf("%-44s %10.2f\n", "cold store: plain open+write+close x2", median(plain));
    printf("%-44s %10.2f\n", "cold store: the same, each file renamed", median(renamed));
    printf("%-44s %10.2f\n", "empty store: cacheEmpty", median(storeEmpty));
    printf("%-44s %10.2f\n", "empty store: plain create+close", median(plainEmpty));
    printf("%-44s %10.2f\n", "empty hit: lookupCachedClass", median(lookupEmpty));
    printf("%-44s %10.2f\n", "empty hit: open+fstat+close", median(rawEmpty));
    printf("ratio hit   (lookup / raw reads):            %.3f\n", median(lookup) / median(raw));
    printf("ratio store (cacheClass / plain writes):     %.3f\n", median(store) / median(plain));
    printf("ratio store (cacheClass / writes + renames): %.3f\n", median(store) / median(renamed));
    printf("ratio empty store (cacheEmpty / plain):      %.3f\n",
           median(storeEmpty) / median(plainEmpty));
    printf("ratio empty hit (lookup / open+fstat+close): %.3f\n",
           median(lookupEmpty) / median(rawEmpty));
    return 0;
}
