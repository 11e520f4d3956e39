/*
 * Answers the same file queries through the Win32 API. Paths go through wide() to become UTF-16
 * with backslashes, and times are converted between FILETIME and nanoseconds since 1970. The two
 * setters open a handle just to change the times and close it whether or not that worked.
 */
#include <windows.h>

#include "file_stat.h"

namespace quvcache {

namespace {

// FILETIME counts 100 ns from 1601-01-01.
constexpr int64_t EPOCH_IN_FILETIME = 116444736000000000LL;

// One tick is 100 ns, so a FILETIME 10000000 ticks past the 1970 epoch gives 1000000000, one
// second.
int64_t nanos(const FILETIME& t) {
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (ticks - EPOCH_IN_FILETIME) * 100;
}

FILETIME fileTimeOf(int64_t n) {
    // Anything finer than 100 ns is lost: 1234 ns becomes 12 ticks and reads back as 1200.
    const auto ticks = static_cast<uint64_t>(n / 100 + EPOCH_IN_FILETIME);
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(ticks);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return t;
}

std::wstring wide(const std::string& path) {
    // The first call only measures. As the length is passed explicitly, n counts no terminating
    // NUL and the string gets exactly the right size. An empty path gives n = 0 and an empty
    // result.
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                      nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), &out[0], n);
    }
    for (wchar_t& c : out) {
        if (c == L'/') c = L'\\';
    }
    return out;
}

}  // namespace

bool statFile(const std::string& path, FileStat* out) {
    *out = FileStat{};
    const std::wstring name = wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return false;
    // Reparse points include junctions as well as symbolic links, so link is set for both.
    out->link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out->type = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::Directory
                : (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0  ? FileType::Other
                                                                        : FileType::Regular;
    out->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out->modified = nanos(data.ftLastWriteTime);
    out->accessed = nanos(data.ftLastAccessTime);
    return true;
}

bool setFileTimes(const std::string& path, int64_t accessed, int64_t modified) {
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory. Sharing read, write and delete
    // lets the open succeed beside other processes that have the file open for such access.
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const FILETIME a = fileTimeOf(accessed);
    const FILETIME m = fileTimeOf(modified);
    const bool set = SetFileTime(h, nullptr, &a, &m) != 0;
    CloseHandle(h);
    return set;
}

bool setAccessTime(const std::string& path, int64_t accessed) {
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const FILETIME a = fileTimeOf(accessed);
    // A null pointer leaves that time unchanged; here both the creation and the modification time
    // are kept.
    const bool set = SetFileTime(h, nullptr, &a, nullptr) != 0;
    CloseHandle(h);
    return set;
}

int64_t nowNanos() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return nanos(now);
}

}  // namespace quvcache
