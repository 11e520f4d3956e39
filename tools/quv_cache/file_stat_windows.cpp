#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <string>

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

std::wstring fromUtf8(const std::string& text) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    }
    return out;
}

std::string toUtf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// UTF-16 with '\', made absolute; a drive or UNC path in the "\\?\" form,
// which the system takes as it is, up to 32767 characters.
std::wstring wide(const std::string& path) {
    std::wstring given = fromUtf8(path);
    for (wchar_t& c : given) {
        if (c == L'/') c = L'\\';
    }
    if (given.rfind(L"\\\\?\\", 0) == 0 || given.empty()) return given;
    std::wstring full(given.size() + MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD got =
            GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
        if (got == 0) return given;
        if (got < full.size()) {
            full.resize(got);
            break;
        }
        full.assign(got, L'\0');
    }
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    if (full.size() >= 3 && full[0] == L'\\' && full[1] == L'\\' && full[2] != L'?' &&
        full[2] != L'.') {
        return L"\\\\?\\UNC" + full.substr(1);
    }
    return full;
}

// What the file takes on disk: its clusters (0 for a small file kept in
// the file table).
uint64_t allocatedSize(const std::wstring& name) {
    HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    FILE_STANDARD_INFO info;
    const bool got = GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) != 0;
    CloseHandle(h);
    return got && info.AllocationSize.QuadPart > 0
               ? static_cast<uint64_t>(info.AllocationSize.QuadPart)
               : 0;
}

}  // namespace

bool statFile(const std::string& path, FileStat* out) {
    *out = FileStat{};
    const std::wstring name = wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return false;
    out->link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out->type = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::Directory
                : (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0  ? FileType::Other
                                                                        : FileType::Regular;
    out->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out->allocated = allocatedSize(name);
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

std::filesystem::path nativePath(const std::string& path) {
    return std::filesystem::path(wide(path));
}

bool listNames(const std::string& dir, std::vector<std::string>* names) {
    std::wstring pattern = wide(dir);
    // The "\\?\" form takes no doubled separator.
    while (!pattern.empty() && pattern.back() == L'\\') pattern.pop_back();
    pattern += L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names->push_back(toUtf8(name.c_str()));
    } while (FindNextFileW(h, &found));
    const bool read = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(h);
    return read;
}

bool removeName(const std::string& path, std::string* error) {
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    const bool directory =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory ? RemoveDirectoryW(name.c_str()) : DeleteFileW(name.c_str())) return true;
    *error = "Windows error " + std::to_string(GetLastError());
    return false;
}

std::vector<std::string> programArguments(int argc, char** argv) {
    SetConsoleOutputCP(CP_UTF8);  // the reports are UTF-8, paths included
    int n = 0;
    wchar_t** wideArgs = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wideArgs == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < n; ++i) args.push_back(toUtf8(wideArgs[i]));
    LocalFree(wideArgs);
    return args;
}

int64_t nowNanos() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return nanos(now);
}

}  // namespace quvcache
