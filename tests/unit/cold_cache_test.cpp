// The cold start of a cache: which class versions surely miss, and the key
// that tells versions apart.
#include "cache/cold_cache.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "test_settings.h"

namespace {

namespace fs = boost::filesystem;
using Bytes = std::vector<unsigned char>;

// Byte i is i * 7 + 3 modulo 256, so bytesOf(5) is 3, 10, 17, 24, 31 and a shorter buffer is a
// prefix of a longer one. Two lengths therefore differ in nothing but the length and the bytes at
// the end.
Bytes bytesOf(size_t length) {
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
    return b;
}

uint64_t keyOf(const char* name, const Bytes& b) {
    return classVersionKey(name, b.data(), b.size());
}

TEST(ColdCache, KeysTellVersionsApart) {
    // A small class is keyed by all its bytes, a large one by a sample that
    // reaches its first and last words.
    for (size_t length :
         {size_t{0}, size_t{5}, size_t{64}, size_t{100}, size_t{4096}, size_t{70001}}) {
        SCOPED_TRACE(length);
        const Bytes b = bytesOf(length);
        // The copy has storage of its own, so the key has to come from the contents and not from
        // the address.
        EXPECT_EQ(keyOf("p/A", b), keyOf("p/A", Bytes(b))) << "equal versions, equal keys";
        EXPECT_NE(keyOf("p/A", b), keyOf("p/B", b)) << "another name";
        EXPECT_NE(keyOf("p/A", b), keyOf("p/A", bytesOf(length + 1))) << "another length";
        // An empty class has no byte to change, and length - 1 would wrap around to the largest
        // size_t.
        if (length == 0) continue;
        for (size_t at : {size_t{0}, length - 1}) {
            Bytes changed = b;
            changed[at] ^= 0x40;
            EXPECT_NE(keyOf("p/A", b), keyOf("p/A", changed)) << "byte " << at;
        }
    }
}

TEST(ColdCache, OnlyAnUnseenVersionOfAColdStartSurelyMisses) {
    const Bytes v1 = bytesOf(40), v2 = bytesOf(41);
    resetCacheColdnessForTests(true);
    // Asking also records the version: the same call gives true first and false right after, so
    // the order of these lines matters.
    EXPECT_TRUE(cacheSurelyMisses("p/A", v1.data(), v1.size()));
    EXPECT_FALSE(cacheSurelyMisses("p/A", v1.data(), v1.size())) << "seen: looked up";
    EXPECT_TRUE(cacheSurelyMisses("p/A", v2.data(), v2.size())) << "another version";
    EXPECT_TRUE(cacheSurelyMisses("p/B", v1.data(), v1.size())) << "another class";

    resetCacheColdnessForTests(false);
    EXPECT_FALSE(cacheSurelyMisses("p/C", v1.data(), v1.size())) << "a cache found at start";
}

TEST(ColdCache, ColdWhenTheConfigurationDirectoryIsAbsent) {
    TestSettings kept;
    const fs::path root = fs::temp_directory_path() / fs::unique_path("quv-cold-%%%%-%%%%");
    std::string rootText = root.string();
    char prefix[] = "0123456789abcdef0123456789abcdef";
    startSettings().propCachePath = &rootText[0];
    startSettings().classCachePrefix = prefix;
    const Bytes v = bytesOf(10);

    struct Case {
        const char* what;
        bool makeRoot, makeConfig, cold;
    };
    // What decides is root / prefix, not the root: a root that exists without it still counts as
    // cold.
    for (const Case& c :
         {Case{"no root", false, false, true}, Case{"an empty root", true, false, true},
          Case{"the configuration's directory", true, true, false}}) {
        SCOPED_TRACE(c.what);
        // Starts each case as not cold, so a true answer below can come only from
        // noteCacheColdAtStart.
        resetCacheColdnessForTests(false);
        if (c.makeRoot) fs::create_directories(root);
        if (c.makeConfig) fs::create_directories(root / prefix);
        noteCacheColdAtStart(runSettings());
        EXPECT_EQ(cacheSurelyMisses("p/A", v.data(), v.size()), c.cold);
        // Takes away what this case made, so the next one starts without a root.
        fs::remove_all(root);
    }
    resetCacheColdnessForTests(false);
}

}  // namespace
