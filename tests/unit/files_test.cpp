// The platform's file layer as the cache uses it: exclusive temporary files
// with names of their own, rename into place, directories made on demand,
// and opening for reading with the size from the open file.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as stored, without newline translation on Windows. A file that
// cannot be opened gives an empty string, not an error, so a check for "" alone does not prove
// that the file exists.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream is flushed and closed when the function returns, so
// the content is complete and no handle is left to disturb a later rename or open. A failure to
// open goes unreported and shows only in later checks.
void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Gives each test an empty directory of its own. Most tests end by comparing names() with the
// exact list they expect, so a leftover temporary file fails them as an extra name.
class FilesTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quv-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The same seed and test name give the same path again, so whatever an aborted run left
        // there must go first, or names() would count it.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not fail a test that has passed.
        fs::remove_all(dir_, ec);
    }
    // The cache's form of a path below the test directory.
    std::string path(const std::string& relative) const {
        // generic_string() uses forward slashes on Windows too, so the whole path has one kind of
        // separator.
        return dir_.generic_string() + "/" + relative;
    }
    // Sorted, because directory iteration has no fixed order. It does not descend: a subdirectory
    // counts as one name, whatever it holds.
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (auto& e : fs::directory_iterator(dir_)) n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }
    fs::path dir_;
};

// Accepts exactly 37 characters: the 5 of ".tmp." and then 32 lower-case hex digits. Upper-case
// digits are refused.
bool isTemporaryName(const std::string& name) {
    if (name.size() != 5 + 32 || name.compare(0, 5, ".tmp.") != 0) return false;
    return std::all_of(name.begin() + 5, name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Many threads creating temporary files beside one final name never get the
// same file: each one is new, and each keeps what its creator wrote.
TEST_F(FilesTest, TemporaryFilesAreNeverShared) {
    const std::string finalPath = path("Entry.class");
    constexpr int kThreads = 8, kEach = 150;
    // Sized before the threads start and never resized after that. Each thread appends only to
    // made[t], so the lists need no lock, and they are read only after the joins.
    std::vector<std::vector<std::string>> made(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; everything else is captured
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                files::File file;
                std::string temp;
                int error = 0;
                if (files::createTemporaryBeside(finalPath.c_str(), &file, &temp, &error) !=
                    files::CreateStatus::Created) {
                    ++failures;
                    // Without a file there is no name to record. A failed write further down is
                    // counted too, but its name is still recorded, since that file exists.
                    continue;
                }
                // The text names its creator, "3:17" for round 17 of thread 3, so a file that two
                // creators shared would read back wrong for at least one of them.
                const std::string content = std::to_string(t) + ":" + std::to_string(i);
                if (!files::writeAll(file, content.data(), content.size(), &error) ||
                    !file.close()) {
                    ++failures;
                }
                made[t].push_back(temp);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    std::set<std::string> distinct;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < static_cast<int>(made[t].size()); ++i) {
            const fs::path p = fs::u8path(made[t][i]);
            // The temporary must lie in the final file's own directory, which keeps the later
            // rename within one file system.
            EXPECT_EQ(p.parent_path(), dir_);
            EXPECT_TRUE(isTemporaryName(p.filename().string())) << p;
            EXPECT_EQ(readFile(p), std::to_string(t) + ":" + std::to_string(i));
            distinct.insert(made[t][i]);
        }
    }
    // 8 threads times 150 files make 1200. The set shows that no name came twice; the directory
    // count shows that nothing else was made, not even the final file itself.
    EXPECT_EQ(distinct.size(), size_t{kThreads * kEach});
    EXPECT_EQ(names().size(), size_t{kThreads * kEach});
}

#if !defined(_WIN32)
// A forked child starts from its parent's name generator: both keep making
// temporary files beside one final name, and every one is new all the same.
TEST_F(FilesTest, ForkedChildAndParentNeverShareATemporaryFile) {
    const std::string finalPath = path("Entry.class");
    constexpr int kEach = 200;
    // Returns a count instead of using assertions, because it also runs in the forked child, whose
    // GoogleTest results never reach the parent.
    auto makeMany = [&] {
        int failures = 0;
        for (int i = 0; i < kEach; ++i) {
            files::File file;
            std::string temp;
            int error = 0;
            if (files::createTemporaryBeside(finalPath.c_str(), &file, &temp, &error) !=
                files::CreateStatus::Created) {
                ++failures;
            }
        }
        return failures;
    };
    {  // the generator has its state before the fork
        files::File file;
        std::string temp;
        int error = 0;
        ASSERT_EQ(files::createTemporaryBeside(finalPath.c_str(), &file, &temp, &error),
                  files::CreateStatus::Created);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, so the child
    // neither prints nor cleans up on its behalf. The exit status is all it reports: 0 when every
    // creation worked, otherwise 1.
    if (child == 0) _exit(makeMany() == 0 ? 0 : 1);
    const int failures = makeMany();
    int status = 0;
    // The wait has to come before the files are counted, or some of the child's could still be on
    // their way.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(failures, 0);
    // One file from before the fork and 200 from each process: 401.
    EXPECT_EQ(names().size(), size_t{1 + 2 * kEach});
}
#endif

TEST_F(FilesTest, RenameReplacesTheFinalFileAndLeavesNoTemporary) {
    const std::string finalPath = path("Entry.tm");
    writeFile(finalPath, "old");
    files::File file;
    std::string temp;
    int error = 0;
    ASSERT_EQ(files::createTemporaryBeside(finalPath.c_str(), &file, &temp, &error),
              files::CreateStatus::Created);
    ASSERT_TRUE(files::writeAll(file, "new", 3, &error));
    // The file is written and closed before it takes the final name, so that name never shows
    // partial content, and Windows has no open handle of ours to refuse the rename for.
    ASSERT_TRUE(file.close());
    EXPECT_EQ(files::renameIntoPlace(temp, finalPath.c_str(), &error),
              files::RenameStatus::Replaced);
    EXPECT_EQ(readFile(finalPath), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"Entry.tm"});
}

TEST_F(FilesTest, FailedRenameRemovesTheTemporary) {
    const std::string finalPath = path("Entry.class");
    // A file cannot be renamed over such a directory on any platform, which forces the failure
    // without touching permissions.
    fs::create_directories(fs::path(finalPath) / "inside");  // a directory that is not empty
    files::File file;
    std::string temp;
    int error = 0;
    ASSERT_EQ(files::createTemporaryBeside(finalPath.c_str(), &file, &temp, &error),
              files::CreateStatus::Created);
    file.close();
    EXPECT_EQ(files::renameIntoPlace(temp, finalPath.c_str(), &error), files::RenameStatus::Failed);
    EXPECT_NE(error, 0);
    EXPECT_EQ(names(), std::vector<std::string>{"Entry.class"});
}

TEST_F(FilesTest, MissingDirectoriesAreReportedThenMade) {
    const std::string finalPath = path("a/b/c/Entry.class");
    files::File file;
    std::string temp;
    int error = 0;
    // A missing directory has a status of its own, so a caller can make the directories and try
    // again, as the next steps do.
    EXPECT_EQ(files::createTemporaryBeside(finalPath.c_str(), &file, &temp, &error),
              files::CreateStatus::Missing);
    EXPECT_FALSE(file.isOpen());
    // Takes the path of the file and makes the directories above it: a, a/b and a/b/c here.
    ASSERT_TRUE(files::createParentDirectories(finalPath.c_str(), &error));
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
    EXPECT_TRUE(files::createParentDirectories(finalPath.c_str(), &error));  // already there
    EXPECT_EQ(files::createTemporaryBeside(finalPath.c_str(), &file, &temp, &error),
              files::CreateStatus::Created);

    writeFile(dir_ / "plain", "a file where a directory should be");
    // Cleared so that the non-zero value checked below can only come from the next call.
    error = 0;
    EXPECT_FALSE(files::createParentDirectories(path("plain/sub/Entry.class").c_str(), &error));
    EXPECT_NE(error, 0);
    // A plain file in the place of a directory also gives Missing, yet createParentDirectories has
    // just failed for it. A caller must therefore not retry on Missing without a limit.
    EXPECT_EQ(files::createTemporaryBeside(path("plain/Entry.class").c_str(), &file, &temp, &error),
              files::CreateStatus::Missing);
}

// createNew and createEmptyNew make the file itself, and only where nothing has the name yet.
TEST_F(FilesTest, CreateNewTakesOnlyAFreeName) {
    writeFile(dir_ / "taken", "kept");
    fs::create_directories(dir_ / "dir");
    struct Case {
        const char* name;
        files::CreateStatus expected;
    } cases[] = {
        {"fresh", files::CreateStatus::Created},
        {"taken", files::CreateStatus::Exists},
        {"dir", files::CreateStatus::Exists},
        {"absent/fresh", files::CreateStatus::Missing},
        {"taken/fresh", files::CreateStatus::Missing},
    };
    // A directory that has the name counts as Exists, just as a file does, and a path leading
    // through a plain file ("taken/fresh") counts as Missing, like one through an absent
    // directory.
    for (const Case& c : cases) {
        files::File file;
        int error = 0;
        EXPECT_EQ(files::createNew(path(c.name).c_str(), &file, &error), c.expected) << c.name;
        EXPECT_EQ(file.isOpen(), c.expected == files::CreateStatus::Created) << c.name;
        if (file.isOpen()) {
            ASSERT_TRUE(files::writeAll(file, "new", 3, &error));
            ASSERT_TRUE(file.close());
        }
    }
    EXPECT_EQ(readFile(dir_ / "fresh"), "new");
    EXPECT_EQ(readFile(dir_ / "taken"), "kept");
    // "absent" is not in the list: a Missing result has not made the parent directory on the way.
    EXPECT_EQ(names(), (std::vector<std::string>{"dir", "fresh", "taken"}));

    // createEmptyNew the same, for an empty file left closed.
    fs::remove(dir_ / "fresh");
    for (const Case& c : cases) {
        int error = 0;
        EXPECT_EQ(files::createEmptyNew(path(c.name).c_str(), &error), c.expected) << c.name;
    }
    // Needed beside the content check below, since readFile gives "" for an absent file too.
    EXPECT_TRUE(fs::is_regular_file(dir_ / "fresh"));
    EXPECT_EQ(readFile(dir_ / "fresh"), "");
    EXPECT_EQ(readFile(dir_ / "taken"), "kept");
    EXPECT_EQ(names(), (std::vector<std::string>{"dir", "fresh", "taken"}));
}

// An unnamed file is seen by nobody until it is named, and takes only a free
// name; where the system has none (not Linux), both say so.
TEST_F(FilesTest, UnnamedFileIsSeenOnlyOnceNamed) {
    writeFile(dir_ / "taken", "kept");
    files::File file;
    int error = 0;
    // The path chooses the directory only; the name "fresh" stays free until nameUnnamed takes it.
    const files::CreateStatus created =
        files::createUnnamedBeside(path("fresh").c_str(), &file, &error);
#if defined(__linux__)
    ASSERT_EQ(created, files::CreateStatus::Created) << error;
#else
    ASSERT_EQ(created, files::CreateStatus::Unsupported);
    EXPECT_EQ(files::nameUnnamed(file, path("fresh").c_str(), &error),
              files::LinkStatus::Unsupported);
    return;
#endif
    ASSERT_TRUE(files::writeAll(file, "new", 3, &error));
    EXPECT_EQ(names(), std::vector<std::string>{"taken"}) << "no name while written";
    // A refused name leaves the open file usable: the next call gives the same file another name.
    // Naming has to happen before close, since an unnamed file is gone once closed.
    EXPECT_EQ(files::nameUnnamed(file, path("taken").c_str(), &error), files::LinkStatus::Exists);
    EXPECT_EQ(files::nameUnnamed(file, path("fresh").c_str(), &error), files::LinkStatus::Linked);
    ASSERT_TRUE(file.close());
    EXPECT_EQ(readFile(dir_ / "fresh"), "new");
    EXPECT_EQ(readFile(dir_ / "taken"), "kept");

    files::File unnamed;
    ASSERT_EQ(files::createUnnamedBeside(path("gone").c_str(), &unnamed, &error),
              files::CreateStatus::Created);
    ASSERT_TRUE(unnamed.close());
    EXPECT_EQ(names(), (std::vector<std::string>{"fresh", "taken"})) << "never named: gone";
    EXPECT_EQ(files::createUnnamedBeside(path("absent/fresh").c_str(), &unnamed, &error),
              files::CreateStatus::Missing);
}

TEST_F(FilesTest, OpenForReadingTakesTheSizeFromTheOpenFile) {
    writeFile(dir_ / "data", "0123456789");
    files::File file;
    uint64_t size = 0;
    int error = 0;
    ASSERT_EQ(files::openForReading(path("data").c_str(), &file, &size, &error),
              files::OpenStatus::Opened);
    EXPECT_EQ(size, 10u);
    char buf[16] = {0};
    // Reading moves the position on: after these 4 of 10 bytes, 6 remain for the next call.
    ASSERT_TRUE(files::readExactly(file, buf, 4, &error));
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_FALSE(files::readExactly(file, buf, 7, &error));  // only 6 are left
    // Running out of data returns false with error 0, which tells a file that is too short from a
    // read the system refused.
    EXPECT_EQ(error, 0);

    files::File other;
    EXPECT_EQ(files::openForReading(path("absent").c_str(), &other, &size, &error),
              files::OpenStatus::Missing);
    EXPECT_EQ(files::openForReading(path("absent/below").c_str(), &other, &size, &error),
              files::OpenStatus::Missing);
    // An absent file, an absent directory and a plain file used as a directory all give the same
    // Missing.
    EXPECT_EQ(files::openForReading(path("data/below").c_str(), &other, &size, &error),
              files::OpenStatus::Missing);
    fs::create_directories(dir_ / "dir");
    EXPECT_EQ(files::openForReading(path("dir").c_str(), &other, &size, &error),
              files::OpenStatus::Directory);
    EXPECT_FALSE(other.isOpen());
}

#if defined(_WIN32)
// Windows cannot replace a file that someone holds open without allowing
// deletion: the store keeps that complete entry and removes its temporary.
TEST_F(FilesTest, ReplacingAFileHeldOpenElsewhereKeepsIt) {
    const std::string finalPath = path("Entry.class");
    writeFile(fs::u8path(finalPath), "whole");
    const std::wstring wide = fs::u8path(finalPath).wstring();
    // Sharing for reading only: without FILE_SHARE_DELETE, Windows refuses to replace the file
    // while this handle is open.
    HANDLE held = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    files::File file;
    std::string temp;
    int error = 0;
    ASSERT_EQ(files::createTemporaryBeside(finalPath.c_str(), &file, &temp, &error),
              files::CreateStatus::Created);
    ASSERT_TRUE(files::writeAll(file, "again", 5, &error));
    file.close();
    EXPECT_EQ(files::renameIntoPlace(temp, finalPath.c_str(), &error),
              files::RenameStatus::KeptExisting);
    // Closed before the checks, and in time for TearDown, which could not delete the file while it
    // is held.
    CloseHandle(held);
    EXPECT_EQ(readFile(fs::u8path(finalPath)), "whole");
    EXPECT_EQ(names(), std::vector<std::string>{"Entry.class"});
}

// A file that another handle holds without sharing, or whose deletion is
// under way, is never an error: busy (a miss), or gone, or still the whole
// old file (wine keeps a file whose deletion is pending open to readers).
TEST_F(FilesTest, FileHeldOrBeingReplacedIsNeverAnError) {
    struct Case {
        const char* what;
        DWORD share;
        bool deletePending;
        bool busyOnly;
    } cases[] = {
        {"held without sharing", 0, false, true},
        {"deletion pending", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, false},
    };
    for (const Case& c : cases) {
        const std::string finalPath = path("Entry.class");
        writeFile(fs::u8path(finalPath), "old");
        const std::wstring wide = fs::u8path(finalPath).wstring();
        // A share mode of 0 makes every other open fail, hence Busy alone is accepted. The second
        // case shares everything, deletion included, because DeleteFileW would otherwise fail; the
        // open handle then keeps the deletion from completing.
        HANDLE held = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, c.share, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << c.what;
        if (c.deletePending) {
            ASSERT_TRUE(DeleteFileW(wide.c_str())) << c.what;
        }
        files::File file;
        uint64_t size = 0;
        int error = 0;
        const files::OpenStatus status =
            files::openForReading(finalPath.c_str(), &file, &size, &error);
        if (c.busyOnly) {
            EXPECT_EQ(status, files::OpenStatus::Busy) << c.what;
        } else if (status == files::OpenStatus::Opened) {
            // Three bytes are read and the fourth stays zero, ending the string for the
            // comparison.
            char got[4] = {0};
            EXPECT_EQ(size, 3u) << c.what;
            EXPECT_TRUE(files::readExactly(file, got, 3, &error)) << c.what;
            EXPECT_STREQ(got, "old") << c.what;
        } else {
            EXPECT_TRUE(status == files::OpenStatus::Busy || status == files::OpenStatus::Missing)
                << c.what << ": " << static_cast<int>(status);
        }
        file.close();
        CloseHandle(held);
        // Comes after CloseHandle, since a file held without sharing cannot be removed. Where the
        // pending deletion has already taken the file, remove just returns false, and the next
        // case starts with a free name either way.
        fs::remove(fs::u8path(finalPath));
    }
}
#endif

}  // namespace
