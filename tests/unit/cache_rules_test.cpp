// The cache's pure rules: which names may become files on every platform,
// how the path limit of the platform keeps a class out, and the .tm format.
#include "cache/cache_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "platform/files.h"
#include "test_settings.h"

namespace {

const char PREFIX[] = "0123456789abcdef0123456789abcdef";
const char DIGEST[] = "d41d8cd98f00b204e9800998ecf8427e";

bool cacheable(const std::string& name) { return isCacheableName(name.data(), name.size()); }

TEST(CacheNameRule, NamesThatWindowsCannotHoldStayOutEverywhere) {
    struct Case {
        std::string name;
        bool cacheable;
    } cases[] = {
        // Characters Windows refuses, control characters.
        {"a/b:c", false},
        {"C:/x", false},
        {"a/<b", false},
        {"a/b>", false},
        {"a/\"q\"", false},
        {"a/b|c", false},
        {"a/b?", false},
        {"a/*", false},
        {"a\\b", false},
        {"a/b\x01", false},
        {"a\x1f/b", false},
        {"a/b\x7f", true},
        // Device names, in any case, with an extension, with spaces before it.
        {"CON", false},
        {"a/con", false},
        {"a/Prn", false},
        {"aux/Foo", false},
        {"a/NUL", false},
        {"a/nul.txt", false},
        {"con.Foo/Bar", false},
        {"a/NUL .x", false},
        {"a/COM1", false},
        {"a/com9", false},
        {"a/COM0", false},
        {"a/LPT1", false},
        {"a/lpt5.Foo", false},
        {"a/COM\xC2\xB9", false},
        {"a/LPT\xC2\xB3", false},
        {"a/COM10", true},
        {"a/CONSOLE", true},
        {"a/NULL", true},
        {"a/Con$1", true},
        {"a/xCON", true},
        {"a/COM", true},
        {"a/LPT\xC2\xB4", true},
        // Package directories whose names Windows would cut.
        {"pkg./X", false},
        {"pkg /X", false},
        {"a/X.", true},
        {"a/X ", true},
        {"a/b.c/..x/D", true},
        // (Modified) UTF-8.
        {"caf\xC3\xA9/X", true},
        {"a/\xE2\x82\xAC", true},
        {"a/\xF0\x9F\x98\x80", true},
        {"a/\xED\xA0\xBD\xED\xB8\x80", true},  // a surrogate pair, as the VM writes it
        {"a/\xC0\x80", false},                 // the VM's NUL
        {"a/\xFF", false},
        {"a/\x80x", false},
        {"a/\xE2\x82", false},
        {"a/\xC3x", false},
        // The rules that keep files below the prefix directory.
        {"", false},
        {"/abs", false},
        {"a//b", false},
        {"a/", false},
        {"./x", false},
        {"a/../b", false},
        {"..", false},
        {"java/util/Map$Entry", true},
    };
    for (const Case& c : cases) EXPECT_EQ(cacheable(c.name), c.cacheable) << c.name;
}

class CacheEntryPaths : public testing::Test {
  protected:
    void SetUp() override {
        startSettings().classCachePrefix = const_cast<char*>(PREFIX);
        startSettings().propVerbose = 0;
    }
    TestSettings guard_;
};

TEST_F(CacheEntryPaths, UnsafeNamesGiveUnusableEntries) {
    std::string root = "/tmp/quv-rules";
    startSettings().propCachePath = &root[0];
    for (const char* name : {"a/CON", "a/b:c", "pkg./X", "a/\xFF"}) {
        ClassCacheEntry entry = makeCacheEntry(runSettings(), name, DIGEST);
        EXPECT_FALSE(entry.usable) << name;
    }
    EXPECT_TRUE(makeCacheEntry(runSettings(), "a/Console", DIGEST).usable);
}

// A path longer than the platform opens (259 characters on Windows without
// the long form, PATH_MAX elsewhere, and never over the 1999 of the buffer)
// keeps the class out of the cache.
TEST_F(CacheEntryPaths, PathLimitOfThePlatformCounts) {
    const size_t limit = std::min<size_t>(files::maxPathLength(), CACHE_PATH_SIZE - 1);
    // root "/" prefix "/" name "." digest ".class"
    const size_t fixed = 1 + 32 + 1 + 1 + 32 + 6;
    for (size_t pathLength : {size_t{200}, size_t{259}, size_t{260}, size_t{1999}, size_t{2000}}) {
        std::string root = "/tmp/" + std::string(pathLength - fixed - 5 - 8, 'r');
        startSettings().propCachePath = &root[0];
        ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/Bcdefg", DIGEST);  // 8 characters
        if (entry.usable) {
            EXPECT_EQ(strlen(entry.classPath), pathLength);
        }
        EXPECT_EQ(entry.usable, pathLength <= limit) << pathLength;
    }
}

std::vector<unsigned char> bytes(std::initializer_list<int> values) {
    std::vector<unsigned char> b;
    for (int v : values) b.push_back(static_cast<unsigned char>(v));
    return b;
}

TEST(TracedMethodsFormat, EncodesBigEndianAndDecodesInPlace) {
    const int32_t ids[] = {1, -2, 0x01020304};
    std::vector<unsigned char> file(tracedMethodsFileSize(3));
    encodeTracedMethods(3, ids, file.data());
    EXPECT_EQ(file, bytes({0, 0, 0, 3, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4}));

    // Decoded into the storage that holds the file, as the lookup does.
    int32_t storage[4];
    memcpy(storage, file.data(), file.size());
    int32_t count = -1;
    ASSERT_TRUE(decodeTracedMethods(reinterpret_cast<const unsigned char*>(storage), file.size(),
                                    &count, storage));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::vector<int32_t>(storage, storage + 3),
              (std::vector<int32_t>{1, -2, 0x01020304}));

    std::vector<unsigned char> empty(tracedMethodsFileSize(0));
    encodeTracedMethods(0, nullptr, empty.data());
    EXPECT_EQ(empty, bytes({0, 0, 0, 0}));
    int32_t none[1];
    ASSERT_TRUE(decodeTracedMethods(empty.data(), empty.size(), &count, none));
    EXPECT_EQ(count, 0);
}

TEST(TracedMethodsFormat, DamagedFilesAreRefused) {
    struct Case {
        const char* what;
        std::vector<unsigned char> file;
    } cases[] = {
        {"empty", {}},
        {"short count", bytes({0, 0})},
        {"negative count", bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"count over the size", bytes({0, 0, 0, 2, 0, 0, 0, 1})},
        {"count under the size", bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2})},
        {"trailing byte", bytes({0, 0, 0, 1, 0, 0, 0, 1, 9})},
        {"huge count", bytes({0x7F, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        int32_t ids[4] = {7, 7, 7, 7};
        int32_t count = -7;
        EXPECT_FALSE(decodeTracedMethods(c.file.data(), c.file.size(), &count, ids)) << c.what;
        EXPECT_EQ(count, -7) << c.what;
    }
    EXPECT_FALSE(isTracedMethodsFileSize(3));
    // At most one id per method a class file can declare.
    EXPECT_TRUE(isTracedMethodsFileSize(4 + 4 * uint64_t{MAX_TRACED_METHODS}));
    EXPECT_FALSE(isTracedMethodsFileSize(4 + 4 * (uint64_t{MAX_TRACED_METHODS} + 1)));
    EXPECT_FALSE(isTracedMethodsFileSize(uint64_t{8} << 30));
}

TEST(CacheRules, TracedMethodsFileHoldsAtMostOneClassWorthOfIds) {
    for (int32_t n : {MAX_TRACED_METHODS, MAX_TRACED_METHODS + 1}) {
        std::vector<unsigned char> file(tracedMethodsFileSize(n));
        std::vector<int32_t> ids(static_cast<size_t>(n) + 1);
        for (int32_t i = 0; i < n; ++i) ids[static_cast<size_t>(i)] = i;
        encodeTracedMethods(n, ids.data(), file.data());
        int32_t count = -7;
        EXPECT_EQ(decodeTracedMethods(file.data(), file.size(), &count, ids.data()),
                  n == MAX_TRACED_METHODS)
            << n;
    }
}

// The shortest entry is "<root>/<prefix>/X.<md5>.class": 74 characters more.
TEST(CacheRules, RootMustLeaveRoomForTheShortestEntry) {
    const size_t limit = std::min<size_t>(CACHE_PATH_SIZE - 1, files::maxPathLength());
    EXPECT_TRUE(cacheRootHoldsAnEntry(std::string(limit - 74, 'r').c_str()));
    EXPECT_FALSE(cacheRootHoldsAnEntry(std::string(limit - 73, 'r').c_str()));
    EXPECT_TRUE(cacheRootHoldsAnEntry("/var/cache/quv"));
}

}  // namespace
