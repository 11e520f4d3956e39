// The class cache on Windows as its users meet it: a cache root passed by the
// VM in the ANSI code page, class names with non-ASCII letters, a relative
// root whose full path is longer than MAX_PATH, and a fresh file held for a
// moment by a scanner while it is renamed into place.
#if defined(_WIN32)

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/hints.h"
#include "base/settings.h"
#include "cache/class_cache.h"
#include "cache/description.h"
#include "fake_jvmti.h"
#include "java/vm_class_memory.h"
#include "platform/files.h"
#include "platform/os.h"
#include "test_settings.h"

namespace {

const char PREFIX[] = "0123456789abcdef0123456789abcdef";
const char DIGEST[] = "d41d8cd98f00b204e9800998ecf8427e";

std::wstring tempDirectory() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    std::wstring dir(buffer, n);
    while (!dir.empty() && dir.back() == L'\\') dir.pop_back();
    return dir;
}

std::string utf8(const std::wstring& wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), &out[0], n, nullptr,
                        nullptr);
    return out;
}

// The text in the ANSI code page, as java.exe passes a -D value; false when
// the code page has no letter for one of its characters.
bool ansi(const std::wstring& wide, std::string* out) {
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, GetACP() == CP_UTF8 ? nullptr : &lossy);
    out->assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &(*out)[0], n,
                        nullptr, GetACP() == CP_UTF8 ? nullptr : &lossy);
    return !lossy;
}

bool existsW(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Removes a tree given in the "\\?\" form, deepest first.
void removeTree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = dir + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(path);
            } else {
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(h, &found));
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

class WindowsCacheTest : public testing::Test {
  protected:
    void SetUp() override {
        base_ = tempDirectory() + L"\\quv-win-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(testing::UnitTest::GetInstance()->random_seed());
        removeTree(L"\\\\?\\" + base_);
        ASSERT_TRUE(CreateDirectoryW(base_.c_str(), nullptr));
        startSettings().classCachePrefix = const_cast<char*>(PREFIX);
        startSettings().propVerbose = 0;
    }
    void TearDown() override {
        SetCurrentDirectoryW(tempDirectory().c_str());
        removeTree(L"\\\\?\\" + base_);
    }

    // Stores an instrumented answer for the class under the root and reads it
    // back through a lookup.
    void storeAndReadBack(const std::string& root, const char* className) {
        rootText_ = root;
        startSettings().propCachePath = &rootText_[0];
        const ClassCacheEntry entry = makeCacheEntry(runSettings(), className, DIGEST);
        ASSERT_TRUE(entry.usable) << entry.classPath;
        const std::string bytes = "instrumented bytes";
        auto* copy = static_cast<unsigned char*>(malloc(bytes.size()));
        memcpy(copy, bytes.data(), bytes.size());
        cacheClass(entry, ClassAnswer::instrumented(HeapClassMemory::instance(), copy,
                                                    static_cast<int32_t>(bytes.size()), {7, 8}));
        VmClassMemory memory(fake_.env());
        const std::optional<ClassAnswer> read = lookupCachedClass(memory, entry);
        ASSERT_TRUE(read && read->isInstrumented());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->bytes()),
                              static_cast<size_t>(read->length())),
                  bytes);
        EXPECT_EQ(read->ids(), (std::vector<int32_t>{7, 8}));
    }

    TestSettings guard_;
    FakeJvmti fake_;
    std::wstring base_;
    std::string rootText_;
};

// "C:\Users\Jörg\cache" reaches the agent as cp1252 bytes (ö = 0xF6): the
// root is decoded from the ANSI code page, the class name from UTF-8, and the
// files carry both as the user wrote them.
TEST_F(WindowsCacheTest, AnsiRootAndNonAsciiClassNameAreStoredAndReadBack) {
    const std::wstring rootWide = base_ + L"\\J\u00f6rg cache";
    std::string rootAnsi;
    if (!ansi(rootWide, &rootAnsi)) GTEST_SKIP() << "the ANSI code page has no o-umlaut";
    const std::string root = files::rootFromProperty(rootAnsi.c_str());
    EXPECT_EQ(root, utf8(rootWide));

    const std::string className = utf8(L"gr\u00fcn/Gr\u00f6\u00dfe\u4e2d$1");
    storeAndReadBack(root, className.c_str());
    const std::wstring entry = rootWide + L"\\" + std::wstring(PREFIX, PREFIX + 32) +
                               L"\\gr\u00fcn\\Gr\u00f6\u00dfe\u4e2d_1." +
                               std::wstring(DIGEST, DIGEST + 32);
    EXPECT_TRUE(existsW(entry + L".class"));
    EXPECT_TRUE(existsW(entry + L".tm"));
    // Messages show the path in the code page the user typed it in.
    EXPECT_EQ(files::nativeForm(root.c_str()), rootAnsi);
}

// A relative root is made absolute at start, and its entries, far beyond
// MAX_PATH in full, open through the "\\?\" form.
TEST_F(WindowsCacheTest, DeepRelativeRootIsStoredAndReadBack) {
    ASSERT_TRUE(SetCurrentDirectoryW(base_.c_str()));
    std::string relative = "deep";
    for (int i = 0; i < 5; ++i) relative += "/" + std::string(60, static_cast<char>('a' + i));
    ASSERT_GT(relative.size(), static_cast<size_t>(MAX_PATH));
    const std::string root = files::rootFromProperty(relative.c_str());
    EXPECT_EQ(root.rfind(utf8(base_) + "\\deep\\aaaa", 0), 0u) << root;
    EXPECT_EQ(root.find('/'), std::string::npos) << root;

    storeAndReadBack(root, "p/q/Deep");
    std::wstring entry = L"\\\\?\\" + base_ + L"\\deep";
    for (int i = 0; i < 5; ++i) entry += L"\\" + std::wstring(60, static_cast<wchar_t>(L'a' + i));
    entry += L"\\" + std::wstring(PREFIX, PREFIX + 32) + L"\\p\\q\\Deep." +
             std::wstring(DIGEST, DIGEST + 32) + L".class";
    EXPECT_GT(entry.size(), static_cast<size_t>(MAX_PATH));
    EXPECT_TRUE(existsW(entry));
}

// agent-cache-path=~\quvcache for a profile folder with letters outside
// ASCII: one the ANSI code page has (o-umlaut in 1252) and one it has not
// (CJK). Either way the cache lands in that very folder, and the first store
// of the run, made here on the calling thread, writes the configuration's
// description there too.
TEST_F(WindowsCacheTest, HomeFolderOutsideAsciiHoldsTheCacheAndItsDescription) {
    const wchar_t* saved = _wgetenv(L"USERPROFILE");
    const std::wstring savedHome = saved != nullptr ? saved : L"";
    for (const std::wstring name : {std::wstring(L"J\u00f6rg"), std::wstring(L"\u4e2d\u6587")}) {
        SCOPED_TRACE(utf8(name));
        const std::wstring home = base_ + L"\\" + name;
        ASSERT_TRUE(CreateDirectoryW(home.c_str(), nullptr));
        ASSERT_EQ(_wputenv_s(L"USERPROFILE", home.c_str()), 0);
        bool expanded = false;
        const std::string path = expandHome("~\\quvcache", homeDirectory(), &expanded);
        EXPECT_TRUE(expanded);
        const std::string root = files::rootFromProperty(path.c_str());
        EXPECT_EQ(root, utf8(home + L"\\quvcache"));

        describeCacheOnFirstStore();
        storeAndReadBack(root, "p/Home");
        const std::wstring config = home + L"\\quvcache\\" + std::wstring(PREFIX, PREFIX + 32);
        EXPECT_TRUE(
            existsW(config + L"\\p\\Home." + std::wstring(DIGEST, DIGEST + 32) + L".class"));
        EXPECT_TRUE(existsW(config + L"\\quv$config.txt"));
        CacheDescription read;
        std::string error;
        EXPECT_TRUE(readCacheDescription((root + "/" + PREFIX).c_str(), &read, &error)) << error;
    }
    _wputenv_s(L"USERPROFILE", savedHome.c_str());
}

// A description under a root the ANSI code page cannot spell, written
// directly: written, and read back.
TEST_F(WindowsCacheTest, DescriptionUnderANonAsciiRoot) {
    const std::string dir = utf8(base_ + L"\\\u4e2d cache\\" + std::wstring(PREFIX, PREFIX + 32));
    CacheDescription d;
    d.workingSet = "ws";
    d.databaseId = "db";
    d.clientName = "c";
    d.agentVersion = "2.3.0";
    d.createdAt = 1798222262;
    int error = 0;
    EXPECT_EQ(writeCacheDescription(dir.c_str(), d, &error), DescriptionWrite::Written) << error;
    EXPECT_EQ(writeCacheDescription(dir.c_str(), d, &error), DescriptionWrite::AlreadyThere);
    CacheDescription read;
    std::string why;
    ASSERT_TRUE(readCacheDescription(dir.c_str(), &read, &why)) << why;
    EXPECT_EQ(read.workingSet, "ws");
}

// A temporary file held for a moment without sharing (as a scanner holds a
// fresh file) is renamed into place once it is let go.
TEST_F(WindowsCacheTest, RenameWaitsForAFileHeldForAMoment) {
    const std::string finalPath = utf8(base_) + "/Held.class";
    files::File file;
    std::string temp;
    int error = 0;
    ASSERT_EQ(files::createTemporaryBeside(finalPath.c_str(), &file, &temp, &error),
              files::CreateStatus::Created);
    ASSERT_TRUE(files::writeAll(file, "whole", 5, &error));
    ASSERT_TRUE(file.close());

    std::wstring tempWide(temp.begin(), temp.end());
    HANDLE scanner = CreateFileW(tempWide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    std::thread release([scanner] {
        Sleep(30);
        CloseHandle(scanner);
    });
    const files::RenameStatus renamed = files::renameIntoPlace(temp, finalPath.c_str(), &error);
    release.join();
    EXPECT_EQ(renamed, files::RenameStatus::Replaced) << "error " << error;
    const std::wstring finalWide = base_ + L"\\Held.class";
    EXPECT_TRUE(existsW(finalWide));
    EXPECT_FALSE(existsW(tempWide));
}

}  // namespace

#endif  // _WIN32
