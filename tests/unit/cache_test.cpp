/*
 * Drives the class cache through real files in a temporary directory and a fake VM that counts
 * allocations. A test makes an entry from the settings, a class name and a digest, stores an
 * answer or an "unchanged" mark under it, and looks it up again, often after damaging the files in
 * between. The settings are shared by the whole program and must be set before an entry is made,
 * since its paths come from them. Most checks compare exact bytes, directory listings or printed
 * text, and memory handed out by a hit has to return to the fake VM.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/class_cache.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include "base/settings.h"
#include "fake_jvmti.h"
#include "fatal_exit.h"
#include "java/vm_class_memory.h"
#include "platform/files.h"
#include "test_settings.h"

namespace fs = boost::filesystem;

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The prefix and the digests are 32 characters long, and the path length sums in the tests below
// count on that.
const char PREFIX[] = "0123456789abcdef0123456789abcdef";
const char DIGEST[] = "d41d8cd98f00b204e9800998ecf8427e";
const char OTHER_DIGEST[] = "900150983cd24fb0d6963f7d28e17f72";

// Builds a string from byte values, zeros included; the length comes from the list, so content
// such as 0, 0, 0, 3 is not cut at its first zero.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// A file that cannot be opened reads as an empty string, so an expected empty file needs a check
// of its existence or size as well.
std::string readFile(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Overwrites the file in place, which lets a test damage one half of an entry and leave the other
// as the store wrote it.
void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream out(p.string(), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Every file and directory below dir, relative to it, sorted.
std::vector<std::string> listTree(const fs::path& dir) {
    std::vector<std::string> names;
    // The iterator would throw on a missing directory; here a cache that was never created counts
    // as an empty tree.
    if (!fs::exists(dir)) return names;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        // Forward slashes on every platform, so the expected lists need no variant for Windows.
        names.push_back(it->path().lexically_relative(dir).generic_string());
    }
    // Directory iteration has no fixed order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// A class name of exactly n characters: package segments of 100 characters
// and a last one of at most 150 (of 50 or more when n > 150).
std::string longName(size_t n) {
    // For n = 320 the loop adds two segments of 101 characters with their slashes, and 118 remain
    // for the last name. A segment is added only while more than 150 characters are missing, so
    // the subtraction cannot wrap below zero.
    std::string name;
    while (n - name.size() > 150) name += std::string(100, 'p') + "/";
    name += std::string(n - name.size(), 'C');
    return name;
}

enum LookupResult { CACHE_MISS, CACHE_UNCHANGED, CACHE_INSTRUMENTED };

// What one lookup handed out; its class bytes go back to the fake VM with it.
struct Lookup {
    // Owns the bytes of a hit: they go back to the fake VM when the answer is destroyed or
    // replaced, so a test must not use them after release().
    std::optional<ClassAnswer> answer;
    LookupResult result = CACHE_MISS;

    // A miss hands out nothing.
    bool outArgsUntouched() const { return !answer.has_value(); }
    // Valid only after an instrumented hit, because the answer is dereferenced without a check.
    // The length is passed along since class bytes may contain zeros.
    std::string classBytes() const {
        return std::string(reinterpret_cast<const char*>(answer->bytes()),
                           static_cast<size_t>(answer->length()));
    }
    // Needs a hit of either kind; for an unchanged class the list is empty.
    std::vector<int32_t> idList() const { return answer->ids(); }
};

// Sets up a private cache root with a fixed prefix and silent output, and offers store and lookup
// in the forms that the tests compare. Tests about messages raise the verbosity themselves.
class CacheTest : public testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / fs::unique_path("quv-cache-test-%%%%-%%%%-%%%%");
        fs::create_directories(base_);
        // Only the directory above the root is created. The root itself is left to the first
        // store, and some tests check that it is still absent.
        rootText_ = (base_ / "root").generic_string();
        // The setting points into rootText_, so that string must neither change nor go away while
        // entries are made from the settings.
        startSettings().propCachePath = &rootText_[0];
        startSettings().classCachePrefix = const_cast<char*>(PREFIX);
        startSettings().propVerbose = 0;
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not turn a finished test into a failure.
        boost::system::error_code ec;
        fs::remove_all(base_, ec);
    }

    fs::path root() const { return base_ / "root"; }
    fs::path entryDir() const { return root() / PREFIX; }

    // Folds the two levels of the answer into one value: no answer is a miss, an answer without
    // instrumented bytes means the class stays unchanged, and the rest is an instrumented hit.
    Lookup lookup(const ClassCacheEntry& entry) {
        Lookup l;
        l.answer = lookupCachedClass(memory_, entry);
        l.result = !l.answer                    ? CACHE_MISS
                   : l.answer->isInstrumented() ? CACHE_INSTRUMENTED
                                                : CACHE_UNCHANGED;
        return l;
    }
    // Gives back what a hit handed out, as the VM and the registry would.
    void release(Lookup& l) { l = Lookup(); }
    void store(const ClassCacheEntry& entry, const std::string& classBytes,
               const std::vector<int32_t>& ids) {
        // One byte more than needed, so that malloc is never asked for zero bytes. Nothing here
        // frees the buffer: it passes to the answer, together with the heap memory object that
        // knows how to release it.
        auto* data = reinterpret_cast<unsigned char*>(malloc(classBytes.size() + 1));
        memcpy(data, classBytes.data(), classBytes.size());
        cacheClass(entry, ClassAnswer::instrumented(HeapClassMemory::instance(), data,
                                                    static_cast<int32_t>(classBytes.size()), ids));
    }
    void storeUnchanged(const ClassCacheEntry& entry) { cacheEmpty(entry); }

    TestSettings guard_;
    FakeJvmti fake_;
    // Built from fake_, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    VmClassMemory memory_{fake_.env()};
    fs::path base_;
    std::string rootText_;
};

// --- entries ---------------------------------------------------------------

TEST_F(CacheTest, EntryPathsMangleDollarsAndFollowPackages) {
    // Each dollar sign becomes an underscore, while dots inside a segment stay. A segment such as
    // "..x" is an ordinary name; only a segment that is wholly "." or ".." would be refused.
    struct Case {
        const char* name;
        const char* stem;  // below the prefix directory
    } cases[] = {
        {"java/util/Map$Entry", "java/util/Map_Entry"},
        {"a/B$C$1", "a/B_C_1"},
        {"Foo", "Foo"},
        {"$Proxy12", "_Proxy12"},
        {"a/b.c/..x/D", "a/b.c/..x/D"},
    };
    for (const Case& c : cases) {
        ClassCacheEntry entry = makeCacheEntry(runSettings(), c.name, DIGEST);
        std::string stem = rootText_ + "/" + PREFIX + "/" + c.stem + "." + DIGEST;
        EXPECT_TRUE(entry.usable) << c.name;
        EXPECT_EQ(std::string(entry.classPath), stem + ".class") << c.name;
        EXPECT_EQ(std::string(entry.tmPath), stem + ".tm") << c.name;
    }
}

TEST_F(CacheTest, NamesLeavingTheRootAreUnusable) {
    // The null pointer is a case of its own, not an end mark: the loop visits it like the other
    // names, and the message text replaces it with "(null)".
    const char* names[] = {"../../outside/x",
                           "a/../b",
                           "/abs",
                           "a//b",
                           "a\\b",
                           "./x",
                           "",
                           "a/",
                           "..",
                           ".",
                           "a/.",
                           "a/..",
                           nullptr};
    for (const char* name : names) {
        EXPECT_FALSE(makeCacheEntry(runSettings(), name, DIGEST).usable)
            << (name ? name : "(null)");
    }
}

// 1999 characters fill the buffer; Windows opens no more than 259.
TEST_F(CacheTest, LongestPathThatFitsIsUsableOneMoreIsNot) {
    // One character of the buffer is kept for the terminating zero, and the platform's own limit
    // applies where it is smaller.
    const size_t limit = std::min<size_t>(CACHE_PATH_SIZE - 1, files::maxPathLength());
    // root "/" prefix "/" name "." digest ".class"
    const size_t fixed = rootText_.size() + 1 + 32 + 1 + 1 + 32 + 6;
    // The name fills exactly what the fixed parts leave over, so the .class path has the full
    // limit. The .tm path is 3 characters shorter, which is why the .class path alone decides
    // whether an entry fits.
    ClassCacheEntry fits = makeCacheEntry(runSettings(), longName(limit - fixed).c_str(), DIGEST);
    ASSERT_TRUE(fits.usable);
    EXPECT_EQ(strlen(fits.classPath), limit);
    EXPECT_EQ(strlen(fits.tmPath), limit - 3);

    // One character over the limit, then names far beyond the whole buffer, once split into
    // packages and once as a single segment of 70000 characters.
    EXPECT_FALSE(makeCacheEntry(runSettings(), longName(limit + 1 - fixed).c_str(), DIGEST).usable);
    EXPECT_FALSE(makeCacheEntry(runSettings(), longName(5000).c_str(), DIGEST).usable);
    EXPECT_FALSE(makeCacheEntry(runSettings(), std::string(70000, 'x').c_str(), DIGEST).usable);

    // The longest path round-trips.
    store(fits, "bytes", {1});
    Lookup l = lookup(fits);
    EXPECT_EQ(l.result, CACHE_INSTRUMENTED);
    release(l);
}

TEST_F(CacheTest, NamesTooLongForAFileSystemNameAreUnusable) {
    // 255 characters is the longest file or directory name; a class file's name
    // adds ".<digest>.class" (39 characters) to the simple name.
    const std::string pkg255(255, 'p');
    // 216 + 39 = 255, so both the package directory and the class file have the longest name
    // allowed.
    const std::string simple216(216, 'S');
    ClassCacheEntry longest =
        makeCacheEntry(runSettings(), (pkg255 + "/" + simple216).c_str(), DIGEST);
    // The two names and the slash between them already take 255 + 1 + 255 = 511 characters, more
    // than a platform with a limit of 259 can open.
    if (strlen(longest.classPath) > files::maxPathLength()) {
        GTEST_SKIP() << "the platform's path limit comes before the name limit";
    }
    ASSERT_TRUE(longest.usable);
    // One character more in either place makes a name of 256: first the directory, then the file
    // with 217 + 39.
    EXPECT_FALSE(makeCacheEntry(runSettings(), (pkg255 + "p/" + simple216).c_str(), DIGEST).usable);
    EXPECT_FALSE(
        makeCacheEntry(runSettings(), (pkg255 + "/" + simple216 + "S").c_str(), DIGEST).usable);

    // Storing the entry for real shows that the limit agrees with what the file system accepts.
    store(longest, "bytes", {1, 2});
    Lookup l = lookup(longest);
    EXPECT_EQ(l.result, CACHE_INSTRUMENTED);
    release(l);
}

// --- round trips -----------------------------------------------------------

TEST_F(CacheTest, InstrumentedEntryRoundTripsAndIsStoredVerbatim) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B$C$1", DIGEST);
    // The zero byte would end a copy made by string length, and values above 0x7F would show a
    // mistake with signed characters.
    const std::string classBytes = bytes({0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x0A, 0xFF});
    store(entry, classBytes, {1, -2, 0x01020304});

    EXPECT_EQ(readFile(entry.classPath), classBytes);
    // The count 3 comes first, then the ids, each in four bytes with the highest first: -2 is FF
    // FF FF FE and 0x01020304 is 1, 2, 3, 4. That makes 4 + 3 * 4 = 16 bytes.
    EXPECT_EQ(readFile(entry.tmPath),
              bytes({0, 0, 0, 3, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4}));

    Lookup l = lookup(entry);
    ASSERT_EQ(l.result, CACHE_INSTRUMENTED);
    EXPECT_EQ(l.answer->length(), static_cast<int32_t>(classBytes.size()));
    EXPECT_EQ(l.classBytes(), classBytes);
    // The VM memory is exactly as large as the class, with no spare byte for a terminator.
    EXPECT_EQ(fake_.sizeOf(l.answer->bytes()), static_cast<jlong>(classBytes.size()));
    EXPECT_EQ(l.idList(), (std::vector<int32_t>{1, -2, 0x01020304}));
    release(l);
    EXPECT_EQ(fake_.outstanding(), 0u);
}

TEST_F(CacheTest, InstrumentedEntryWithoutTracedMethods) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "Foo", DIGEST);
    // No traced methods is not the same as unchanged: the class file has content, and the .tm file
    // still exists with a count of 0.
    store(entry, "x", {});
    EXPECT_EQ(readFile(entry.tmPath), bytes({0, 0, 0, 0}));

    Lookup l = lookup(entry);
    ASSERT_EQ(l.result, CACHE_INSTRUMENTED);
    EXPECT_EQ(l.classBytes(), "x");
    EXPECT_TRUE(l.idList().empty());
    release(l);
}

TEST_F(CacheTest, UnchangedEntryIgnoresAnyTracedMethodsFile) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "java/util/Map$Entry", DIGEST);
    storeUnchanged(entry);
    EXPECT_TRUE(fs::is_regular_file(entry.classPath));
    // An empty class file is the whole mark for "unchanged", so no .tm file is written with it.
    EXPECT_EQ(fs::file_size(entry.classPath), 0u);
    EXPECT_FALSE(fs::exists(entry.tmPath));

    writeFile(entry.tmPath, bytes({0xFF, 0xFF}));  // damaged, and never read
    Lookup l = lookup(entry);
    EXPECT_EQ(l.result, CACHE_UNCHANGED);
    EXPECT_TRUE(l.idList().empty());
    EXPECT_EQ(l.answer->bytes(), nullptr);
    // There are no class bytes to hand out, so the VM is not asked for memory at all.
    EXPECT_EQ(fake_.allocations(), 0);
}

TEST_F(CacheTest, EmptyAnswerOverwritesAnInstrumentedEntry) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    store(entry, "instrumented", {7});
    storeUnchanged(entry);
    EXPECT_EQ(fs::file_size(entry.classPath), 0u);
    EXPECT_EQ(readFile(entry.tmPath), bytes({0, 0, 0, 1, 0, 0, 0, 7}));  // left as it was
    EXPECT_EQ(lookup(entry).result, CACHE_UNCHANGED);

    // Both files are written anew: the id must now be 8, not the 7 that the earlier .tm file still
    // held.
    store(entry, "again", {8});
    Lookup l = lookup(entry);
    ASSERT_EQ(l.result, CACHE_INSTRUMENTED);
    EXPECT_EQ(l.classBytes(), "again");
    EXPECT_EQ(l.idList(), std::vector<int32_t>{8});
    release(l);
}

TEST_F(CacheTest, MissingRootIsAMissAndTheFirstStoreCreatesEveryDirectory) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "java/util/Map$Entry", DIGEST);
    // Making an entry only computes paths; it must not create directories.
    ASSERT_FALSE(fs::exists(root()));
    Lookup l = lookup(entry);
    EXPECT_EQ(l.result, CACHE_MISS);
    EXPECT_TRUE(l.outArgsUntouched());

    store(entry, "cafe", {1});
    EXPECT_TRUE(fs::is_directory(entryDir() / "java" / "util"));
    l = lookup(entry);
    EXPECT_EQ(l.result, CACHE_INSTRUMENTED);
    release(l);
}

TEST_F(CacheTest, OtherPrefixOrOtherDigestMisses) {
    store(makeCacheEntry(runSettings(), "a/B", DIGEST), "cafe", {1});
    EXPECT_EQ(lookup(makeCacheEntry(runSettings(), "a/B", OTHER_DIGEST)).result, CACHE_MISS);
    char otherPrefix[] = "ffffffffffffffffffffffffffffffff";
    // The prefix is read when an entry is made, so the entry made next points into another
    // directory although name and digest are the same.
    startSettings().classCachePrefix = otherPrefix;
    EXPECT_EQ(lookup(makeCacheEntry(runSettings(), "a/B", DIGEST)).result, CACHE_MISS);
}

TEST_F(CacheTest, StoresLeaveNoTemporaryFiles) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B$C$1", DIGEST);
    store(entry, "one", {1});
    store(entry, "two", {1, 2});
    storeUnchanged(entry);
    storeUnchanged(makeCacheEntry(runSettings(), "Foo", DIGEST));
    const std::string d = std::string(".") + DIGEST;
    // After two instrumented stores and an unchanged one, the class file and the .tm file of B_C_1
    // remain, while Foo, only ever stored as unchanged, has a class file alone. An exact list of
    // the tree would expose any leftover.
    EXPECT_EQ(listTree(root()),
              (std::vector<std::string>{PREFIX, std::string(PREFIX) + "/Foo" + d + ".class",
                                        std::string(PREFIX) + "/a",
                                        std::string(PREFIX) + "/a/B_C_1" + d + ".class",
                                        std::string(PREFIX) + "/a/B_C_1" + d + ".tm"}));
}

// --- damaged entries -------------------------------------------------------

TEST_F(CacheTest, DamagedTracedMethodsFileIsAMiss) {
    // A file is accepted only if its size is exactly 4 + 4 * count. A count of 3 needs 16 bytes
    // but finds 12 here, and a count of 1 needs 8 but finds 12 or 9; both directions are misses.
    struct Case {
        const char* what;
        bool remove;
        std::string tm;
    } cases[] = {
        {"negative count", false, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"negative count, ids following", false, bytes({0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 1})},
        {"count larger than the file", false, bytes({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2})},
        {"huge count", false, bytes({0x7F, 0xFF, 0xFF, 0xFF})},
        {"trailing identifier", false, bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2})},
        {"trailing byte", false, bytes({0, 0, 0, 1, 0, 0, 0, 1, 9})},
        {"short count", false, bytes({0, 0})},
        {"empty file", false, ""},
        {"missing file", true, ""},
    };
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    for (const Case& c : cases) {
        // Each round starts from a complete entry, so the .tm file is the only thing wrong with
        // it.
        store(entry, "instrumented", {1, 2});
        if (c.remove) {
            fs::remove(entry.tmPath);
        } else {
            writeFile(entry.tmPath, c.tm);
        }
        const int allocationsBefore = fake_.allocations();
        Lookup l = lookup(entry);
        EXPECT_EQ(l.result, CACHE_MISS) << c.what;
        EXPECT_TRUE(l.outArgsUntouched()) << c.what;
        // One allocation per lookup shows that the class bytes were read before the .tm file was
        // judged; the next check shows that they were given back when it failed.
        EXPECT_EQ(fake_.allocations(), allocationsBefore + 1) << c.what;
        EXPECT_EQ(fake_.outstanding(), 0u) << c.what;
    }
    EXPECT_EQ(fake_.allocations(), fake_.deallocations());

    // Storing the answer again repairs the entry.
    store(entry, "instrumented", {1, 2});
    Lookup l = lookup(entry);
    EXPECT_EQ(l.result, CACHE_INSTRUMENTED);
    release(l);
}

TEST_F(CacheTest, TracedMethodsPathThatIsADirectoryIsAMiss) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    store(entry, "instrumented", {1});
    // The file has to go first, as a directory cannot be created over it. On POSIX systems a
    // directory can even be opened for reading, and only the read fails.
    fs::remove(entry.tmPath);
    fs::create_directory(entry.tmPath);
    Lookup l = lookup(entry);
    EXPECT_EQ(l.result, CACHE_MISS);
    EXPECT_TRUE(l.outArgsUntouched());
    EXPECT_EQ(fake_.outstanding(), 0u);
}

// No server sends a class past 64 MiB: a larger .class (here sparse) is a
// miss told by its size, without a byte of it read or allocated, and an
// answer that large is not stored.
TEST_F(CacheTest, ClassFileLargerThanAnyServerSendsIsAMissNeverRead) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/Huge", DIGEST);
    store(entry, "instrumented", {1});
    // The .tm file stays intact and the class file is one byte over the limit, so size is the only
    // reason for the miss.
    fs::resize_file(entry.classPath, MAX_CACHED_CLASS_SIZE + 1);
    Lookup l = lookup(entry);
    EXPECT_EQ(l.result, CACHE_MISS);
    EXPECT_EQ(fake_.allocations(), 0);

    ClassCacheEntry large = makeCacheEntry(runSettings(), "a/Large", DIGEST);
    const int32_t length = static_cast<int32_t>(MAX_CACHED_CLASS_SIZE + 1);
    auto* data = static_cast<unsigned char*>(calloc(static_cast<size_t>(length), 1));
    // The answer takes the buffer even though nothing is stored, so the test must not free it.
    cacheClass(large, ClassAnswer::instrumented(HeapClassMemory::instance(), data, length, {}));
    EXPECT_FALSE(fs::exists(large.classPath));
}

TEST_F(CacheTest, AllocateFailureIsReportedAndAMiss) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    store(entry, "instrumented", {1});
    // Set after the store, so the entry on disk is complete and only the lookup runs into the
    // failure. The error line is printed although the verbosity is 0.
    fake_.failAllocate = JVMTI_ERROR_OUT_OF_MEMORY;
    CaptureStdout();
    Lookup l = lookup(entry);
    EXPECT_EQ(GetCapturedStdout(), "ERROR: JVMTI: 110(JVMTI_ERROR_OUT_OF_MEMORY): Allocate\n");
    EXPECT_EQ(l.result, CACHE_MISS);
    EXPECT_TRUE(l.outArgsUntouched());
    EXPECT_EQ(fake_.outstanding(), 0u);
}

TEST_F(CacheTest, ClassPathThatIsADirectoryIsAMissAndItsStoreFails) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    // The directory is not empty, so it cannot simply be removed to make room for the file.
    fs::create_directories(fs::path(entry.classPath) / "x");
    // Stops before the reason, whose wording depends on the platform. The path is given with
    // native separators, as the message prints it.
    const std::string warning =
        "Could not write the class cache: Renaming cache class file into place: " +
        fs::path(entry.classPath).make_preferred().string() + ": ";
    for (bool instrumented : {true, false}) {
        // At this verbosity only the first failed store is told; without the reset the second
        // round would print nothing.
        resetCacheWarningsForTests();
        EXPECT_EQ(lookup(entry).result, CACHE_MISS);
        CaptureStdout();
        if (instrumented) {
            store(entry, "x", {1});
        } else {
            storeUnchanged(entry);
        }
        const std::string out = GetCapturedStdout();
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the output begins with the warning. The next check finds the first line break at the
        // very end: exactly one line was printed.
        EXPECT_EQ(out.rfind(warning, 0), 0u) << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    }
    EXPECT_EQ(fake_.outstanding(), 0u);
}

TEST_F(CacheTest, PackageThatIsAFileIsAMissAndAStoreSaysWhy) {
    fs::create_directories(entryDir());
    // A plain file sits where the package directory belongs, so the entry can be neither found nor
    // given its directories.
    writeFile(entryDir() / "a", "not a directory");
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    EXPECT_EQ(lookup(entry).result, CACHE_MISS);
    const std::string warning = "Could not write the class cache: Error in mkdirs: ";
    for (bool instrumented : {true, false}) {
        resetCacheWarningsForTests();
        CaptureStdout();
        if (instrumented) {
            store(entry, "x", {});
        } else {
            storeUnchanged(entry);
        }
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(out.rfind(warning, 0), 0u) << out;
        EXPECT_NE(out.find("; the program goes on without storing this class\n"), std::string::npos)
            << out;
    }
    // Tried again once the way is clear.
    fs::remove(entryDir() / "a");
    store(entry, "x", {3});
    Lookup l = lookup(entry);
    EXPECT_EQ(l.result, CACHE_INSTRUMENTED);
    release(l);
}

// --- unusable entries ------------------------------------------------------

TEST_F(CacheTest, UnusableEntriesAreNeverLookedUpOrStored) {
    // At this verbosity even an ordinary miss prints a line, so empty output proves that lookup
    // and store turned back before doing anything.
    startSettings().propVerbose = 2;
    // The directory exists so that a name climbing out would have a place to land:
    // "../../outside/x" below root and prefix leads to base_/outside/x.
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside);
    const char* names[] = {"../../outside/x",           "../../outside/",
                           "a/../../../outside/y",      "/abs",
                           "a\\..\\..\\..\\outside\\z", ""};
    for (const char* name : names) {
        ClassCacheEntry entry = makeCacheEntry(runSettings(), name, DIGEST);
        CaptureStdout();
        Lookup l = lookup(entry);
        store(entry, "instrumented", {1});
        storeUnchanged(entry);
        EXPECT_EQ(GetCapturedStdout(), "") << name;
        EXPECT_EQ(l.result, CACHE_MISS) << name;
        EXPECT_TRUE(l.outArgsUntouched()) << name;
    }
    // Nothing was written into outside, and the cache root was not created either.
    EXPECT_EQ(listTree(base_), std::vector<std::string>{"outside"});
    EXPECT_EQ(fake_.allocations(), 0);
}

// --- messages --------------------------------------------------------------

TEST_F(CacheTest, MessagesAtVerbosityTwo) {
    startSettings().propVerbose = 2;
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "java/util/Map$Entry", DIGEST);
    // Messages use native separators, while the entry's path is built with forward slashes.
    const std::string path = fs::path(entry.classPath).make_preferred().string();

    CaptureStdout();
    lookup(entry);
    EXPECT_EQ(GetCapturedStdout(), "Looking for " + path + "\nClass not found in cache.\n");

    CaptureStdout();
    store(entry, "cafe", {1});
    EXPECT_EQ(GetCapturedStdout(), "Caching " + path + "\nCached.\n");

    CaptureStdout();
    Lookup l = lookup(entry);
    EXPECT_EQ(GetCapturedStdout(),
              "Looking for " + path + "\nClass definition uploaded from cache.\n");
    release(l);

    CaptureStdout();
    // The order matters: this store turns the instrumented entry into an unchanged one, so the
    // last lookup reports "Using original" for the same path.
    storeUnchanged(entry);
    EXPECT_EQ(GetCapturedStdout(), "Caching empty: " + path + "\nCached empty.\n");

    CaptureStdout();
    lookup(entry);
    EXPECT_EQ(GetCapturedStdout(), "Looking for " + path + "\nUsing original\n");
}

TEST_F(CacheTest, NoMessagesAtVerbosityOne) {
    startSettings().propVerbose = 1;
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    CaptureStdout();
    // Passes through every outcome once: a miss, a store, an instrumented hit, an unchanged store
    // and an unchanged hit.
    lookup(entry);
    store(entry, "cafe", {1});
    Lookup l = lookup(entry);
    storeUnchanged(entry);
    lookup(entry);
    EXPECT_EQ(GetCapturedStdout(), "");
    release(l);
}

// --- mkdirs ----------------------------------------------------------------

TEST_F(CacheTest, MkdirsCreatesEveryDirectoryAboveTheLastComponent) {
    const std::string file = (base_ / "x" / "y" / "z" / "file").generic_string();
    // Returns 1 on success and 0 on failure. The last component is taken as a file name and is not
    // created.
    EXPECT_EQ(mkdirs(file.c_str()), 1);
    EXPECT_TRUE(fs::is_directory(base_ / "x" / "y" / "z"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(mkdirs(file.c_str()), 1);  // existing directories are fine

    writeFile(base_ / "plain", "");
    // "plain" is a file, so "sub" cannot be made below it.
    EXPECT_EQ(mkdirs((base_ / "plain" / "sub" / "file").generic_string().c_str()), 0);
}

#if defined(_WIN32)
// Another process (a virus scanner, an indexer, an older agent) can hold a
// class file open without letting it be deleted: while it does, the entry is
// a miss, and a store keeps the complete file there (the same key carries the
// same answer) and leaves no temporary file.
TEST_F(CacheTest, EntryHeldOpenElsewhereIsAMissAndAStoreKeepsIt) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    store(entry, "whole", {1});
    const std::wstring wide = fs::path(entry.classPath).wstring();
    // A share mode of 0 refuses every other open, for reading, writing or deleting, even from this
    // same process.
    HANDLE held = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Lookup l = lookup(entry);
    EXPECT_EQ(l.result, CACHE_MISS);
    EXPECT_TRUE(l.outArgsUntouched());
    // Uses the same id as the first store, so the kept class file fits its .tm file whether or not
    // that one was rewritten.
    store(entry, "again", {1});
    storeUnchanged(entry);
    // The handle must be closed before the file is read back, as it would block the test's own
    // reading too.
    CloseHandle(held);

    EXPECT_EQ(readFile(entry.classPath), "whole");
    EXPECT_EQ(listTree(entryDir() / "a"),
              (std::vector<std::string>{std::string("B.") + DIGEST + ".class",
                                        std::string("B.") + DIGEST + ".tm"}));
    l = lookup(entry);
    EXPECT_EQ(l.result, CACHE_INSTRUMENTED);
    EXPECT_EQ(l.classBytes(), "whole");
    release(l);
    EXPECT_EQ(fake_.outstanding(), 0u);
}
#endif

// --- concurrency -----------------------------------------------------------

TEST_F(CacheTest, ConcurrentStoresAndLookupsNeverShowAPartialEntry) {
    // Stores run without loadMutex here, as two processes sharing a root would.
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "java/util/Map$Entry", DIGEST);
    // 256 KiB take long enough to write that other threads get a chance to look while a store is
    // under way.
    std::string classBytes(256 * 1024, '\0');
    // Byte values run 7, 38, 69 and so on, so missing or shifted content differs from the
    // original; a uniform fill would hide a shift.
    for (size_t i = 0; i < classBytes.size(); ++i) classBytes[i] = static_cast<char>(i * 31 + 7);
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < 300; ++i) ids.push_back(i * 1000 - 5);

    std::atomic<int> hits{0}, misses{0}, bad{0};
    auto worker = [&](int seed) {
        for (int i = 0; i < 150; ++i) {
            // The seed staggers the threads so that they do not all store in the same round. Of
            // the 8 * 150 = 1200 rounds, 300 store and 900 look up.
            if ((i + seed) % 4 == 0) {
                store(entry, classBytes, ids);
                continue;
            }
            Lookup l = lookup(entry);
            // A miss is allowed, for instance before the first store has finished, but it must
            // hand out nothing. Only a hit with wrong bytes or ids counts as bad.
            if (l.result == CACHE_MISS && l.outArgsUntouched()) {
                ++misses;
            } else if (l.result == CACHE_INSTRUMENTED && l.classBytes() == classBytes &&
                       l.idList() == ids) {
                ++hits;
            } else {
                ++bad;
            }
            release(l);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(bad.load(), 0);
    // Without this the test would also pass if every lookup missed and nothing was ever compared.
    EXPECT_GT(hits.load(), 0);
    EXPECT_EQ(fake_.outstanding(), 0u);
    EXPECT_EQ(listTree(entryDir() / "java" / "util"),
              (std::vector<std::string>{std::string("Map_Entry.") + DIGEST + ".class",
                                        std::string("Map_Entry.") + DIGEST + ".tm"}));
}

}  // namespace
