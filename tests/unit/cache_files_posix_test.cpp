// The cache on a POSIX file system that misbehaves: a FIFO where an entry's
// file should be, a file that cannot be opened, a full or read-only disk.
// Lookups never wait and never lie; a store that fails says so in one line
// naming the file and the reason, leaves no temporary file, and the program
// goes on.
#if !defined(_WIN32)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/settings.h"
#include "cache/class_cache.h"
#include "fake_jvmti.h"
#include "java/vm_class_memory.h"
#include "test_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char PREFIX[] = "0123456789abcdef0123456789abcdef";
const char DIGEST[] = "d41d8cd98f00b204e9800998ecf8427e";

// A fatal exit turned into an exception, with the text it would have printed.
struct FatalExit : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void throwFatal(const std::string& message) { throw FatalExit(message); }

std::vector<std::string> allFiles(const fs::path& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory()) files.push_back(it->path().lexically_relative(dir).string());
    }
    return files;
}

class CacheFilesTest : public testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("quv-cache-files-" + std::to_string(getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_);
        useRoot(base_ / "root");
        startSettings().classCachePrefix = const_cast<char*>(PREFIX);
        startSettings().propVerbose = 0;
        setFatalHookForTests(&throwFatal);  // nothing here may end the program
    }
    void TearDown() override {
        setFatalHookForTests(nullptr);
        if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    void useRoot(const fs::path& root) {
        rootText_ = root.string();
        startSettings().propCachePath = &rootText_[0];
    }

    // A small tmpfs at base/<name>, used as the cache root, in a mount
    // namespace of this test process's own; false when this process may not
    // mount (not root, or no namespaces).
    bool mountTmpfs(const std::string& name, const std::string& options) {
        mountPoint_ = base_ / name;
        fs::create_directories(mountPoint_);
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return false;
        }
        mounted_ = true;
        useRoot(mountPoint_);
        return true;
    }
    bool remountReadOnly() {
        return mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

    // Runs the lookup on another thread; if it has not returned within the
    // time-out, the FIFOs are opened for writing so that it can, and the
    // test fails.
    enum LookupResult { CACHE_MISS, CACHE_UNCHANGED, CACHE_INSTRUMENTED };
    LookupResult boundedLookup(const ClassCacheEntry& entry,
                               const std::vector<std::string>& fifos) {
        auto done = std::async(std::launch::async, [&] {
            VmClassMemory memory(fake_.env());
            const std::optional<ClassAnswer> answer = lookupCachedClass(memory, entry);
            return !answer                    ? CACHE_MISS
                   : answer->isInstrumented() ? CACHE_INSTRUMENTED
                                              : CACHE_UNCHANGED;
        });
        if (done.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the lookup waits on a FIFO";
            for (const std::string& f : fifos) close(open(f.c_str(), O_RDWR | O_NONBLOCK));
        }
        return done.get();
    }

    // What body prints, its first failed store told as the first of the run.
    std::string outputOf(const std::function<void()>& body) {
        resetCacheWarningsForTests();
        testing::internal::CaptureStdout();
        body();
        return testing::internal::GetCapturedStdout();
    }
    static std::string warning(const std::string& what, const std::string& path, int error) {
        return "Could not write the class cache: " + what + ": " + path + ": " + strerror(error) +
               "; the program goes on without storing this class\n";
    }

    void store(const ClassCacheEntry& entry, const std::string& bytes,
               const std::vector<int32_t>& ids) {
        auto* data = static_cast<unsigned char*>(malloc(bytes.size() + 1));
        memcpy(data, bytes.data(), bytes.size());
        cacheClass(entry, ClassAnswer::instrumented(HeapClassMemory::instance(), data,
                                                    static_cast<int32_t>(bytes.size()), ids));
    }
    void storeUnchanged(const ClassCacheEntry& entry) { cacheEmpty(entry); }

    TestSettings guard_;
    FakeJvmti fake_;
    fs::path base_;
    fs::path mountPoint_;
    bool mounted_ = false;
    std::string rootText_;
};

TEST_F(CacheFilesTest, FifoInPlaceOfAnEntryFileIsAMissNotAWait) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    store(entry, "instrumented", {1, 2});
    struct Case {
        const char* what;
        std::string fifo;
    } cases[] = {{".tm", entry.tmPath}, {".class", entry.classPath}};
    for (const Case& c : cases) {
        fs::remove(c.fifo);
        ASSERT_EQ(mkfifo(c.fifo.c_str(), 0600), 0) << c.what;
        EXPECT_EQ(boundedLookup(entry, {c.fifo}), CACHE_MISS) << c.what;
        EXPECT_EQ(fake_.outstanding(), 0u) << c.what;

        // A store puts a whole entry in its place.
        store(entry, "instrumented", {1, 2});
        EXPECT_TRUE(fs::is_regular_file(c.fifo)) << c.what;
        EXPECT_EQ(boundedLookup(entry, {}), CACHE_INSTRUMENTED) << c.what;
    }
}

TEST_F(CacheFilesTest, ClassFileThatCannotBeOpenedIsAMissAndItsStoreSaysWhy) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    fs::create_directories(fs::path(entry.classPath).parent_path());
    fs::create_symlink(entry.classPath, entry.classPath);  // a loop: ELOOP
    EXPECT_EQ(outputOf([&] { EXPECT_EQ(boundedLookup(entry, {}), CACHE_MISS); }), "");
    // The rename replaces the link itself.
    store(entry, "instrumented", {1});
    EXPECT_EQ(boundedLookup(entry, {}), CACHE_INSTRUMENTED);
}

// Sparse files far larger than any entry: a miss, found from the size alone.
TEST_F(CacheFilesTest, HugeEntryFilesAreMissesWithoutBeingRead) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    const uint64_t huge = uint64_t{8} << 30;
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {{".tm", entry.tmPath}, {".class", entry.classPath}};
    for (const Case& c : cases) {
        store(entry, "instrumented", {1});
        ASSERT_EQ(truncate(c.path.c_str(), static_cast<off_t>(huge)), 0) << c.what;
        const int before = fake_.allocations();
        EXPECT_EQ(boundedLookup(entry, {}), CACHE_MISS) << c.what;
        EXPECT_EQ(fake_.outstanding(), 0u) << c.what;
        // Only the small class file of the first case is read.
        EXPECT_EQ(fake_.allocations() - before, c.path == entry.tmPath ? 1 : 0) << c.what;
    }
}

TEST_F(CacheFilesTest, FailedStoreOnAFullDiskSaysWhyAndLeavesNoTemporary) {
    if (!mountTmpfs("full", "size=64k")) GTEST_SKIP() << "cannot mount a tmpfs here";
    ClassCacheEntry small = makeCacheEntry(runSettings(), "a/Small", DIGEST);
    store(small, "fits", {1});
    ClassCacheEntry big = makeCacheEntry(runSettings(), "a/Big", DIGEST);
    const std::string bytes(256 * 1024, 'x');
    EXPECT_EQ(outputOf([&] { store(big, bytes, {1}); }),
              warning("Writing cached class", big.classPath, ENOSPC));
    // The .tm went in first and stays; no temporary file is left.
    std::vector<std::string> left = allFiles(mountPoint_);
    std::sort(left.begin(), left.end());
    const std::string dir = std::string(PREFIX) + "/a/";
    EXPECT_EQ(left, (std::vector<std::string>{dir + "Big." + DIGEST + ".tm",
                                              dir + "Small." + DIGEST + ".class",
                                              dir + "Small." + DIGEST + ".tm"}));
    // With room again, the next store goes in.
    fs::remove(mountPoint_ / dir / ("Big." + std::string(DIGEST) + ".tm"));
    store(big, "small now", {2});
    EXPECT_EQ(boundedLookup(big, {}), CACHE_INSTRUMENTED);
}

TEST_F(CacheFilesTest, FailedStoresOnAReadOnlyDiskSayWhyAndLeaveNothing) {
    if (!mountTmpfs("ro", "size=1m")) GTEST_SKIP() << "cannot mount a tmpfs here";
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    fs::create_directories(fs::path(entry.classPath).parent_path());
    ASSERT_TRUE(remountReadOnly());
    ClassCacheEntry deeper = makeCacheEntry(runSettings(), "a/b/C", DIGEST);
    struct Case {
        const char* what;
        std::function<void()> store;
        std::string line;
    } cases[] = {
        {"instrumented", [&] { store(entry, "x", {}); },
         warning("Opening cache traced methods file for output", entry.tmPath, EROFS)},
        {"unchanged", [&] { storeUnchanged(entry); },
         warning("Opening cache class file for output", entry.classPath, EROFS)},
        {"no directory", [&] { storeUnchanged(deeper); },
         warning("Error in mkdirs", fs::path(deeper.classPath).parent_path().string(), EROFS)},
    };
    for (const Case& c : cases) EXPECT_EQ(outputOf(c.store), c.line) << c.what;
    EXPECT_TRUE(allFiles(mountPoint_).empty());
}

TEST_F(CacheFilesTest, OnlyTheFirstFailedStoreOfARunIsToldBelowVerbosityTwo) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    fs::create_directories(fs::path(entry.classPath) / "occupied");
    const std::string line =
        warning("Renaming cache class file into place", entry.classPath, EISDIR);
    for (int verbose : {0, 1, 2}) {
        startSettings().propVerbose = verbose;
        const std::string out = outputOf([&] {
            storeUnchanged(entry);
            storeUnchanged(entry);
        });
        std::string expected = line;
        if (verbose >= 2) {
            const std::string caching = "Caching empty: " + std::string(entry.classPath) + "\n";
            expected = caching + line + caching + line;
        }
        EXPECT_EQ(out, expected) << "verbosity " << verbose;
    }
}

TEST_F(CacheFilesTest, RenameFailureSaysWhyAndLeavesNoTemporary) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    fs::create_directories(fs::path(entry.tmPath) / "occupied");
    const std::string message = outputOf([&] { store(entry, "x", {1}); });
    EXPECT_EQ(message,
              warning("Renaming cache traced methods file into place", entry.tmPath, EISDIR));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(fs::path(entry.tmPath).parent_path())) {
        names.push_back(e.path().filename().string());
    }
    // No .class without its .tm either.
    EXPECT_EQ(names, std::vector<std::string>{fs::path(entry.tmPath).filename().string()});
}

// The empty class file goes in place directly only where its name is free:
// a directory there is replaced like any other file, and fails the same way.
TEST_F(CacheFilesTest, EmptyStoreOverADirectorySaysWhyAndLeavesNoTemporary) {
    ClassCacheEntry entry = makeCacheEntry(runSettings(), "a/B", DIGEST);
    fs::create_directories(fs::path(entry.classPath) / "occupied");
    EXPECT_EQ(outputOf([&] { storeUnchanged(entry); }),
              warning("Renaming cache class file into place", entry.classPath, EISDIR));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(fs::path(entry.classPath).parent_path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{fs::path(entry.classPath).filename().string()});
}

}  // namespace

#endif  // !_WIN32
