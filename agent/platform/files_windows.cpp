// Files on Windows: the wide-character Win32 calls, no buffering. Paths
// arrive as (modified) UTF-8 with '/' and are handed to the system as UTF-16
// with '\', absolute ones in the "\\?\" form. An open file cannot be
// replaced by a rename unless every handle on it allows deletion, so readers
// open with FILE_SHARE_DELETE, and a store that meets a file someone else
// holds open keeps that complete file.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace files {

namespace {

constexpr int TEMPORARY_ATTEMPTS = 16;

HANDLE handleOf(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The system's error as an errno value, for messages made with perror.
int errnoFor(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
            return EINVAL;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

// Modified UTF-8 (as the VM hands out class names; standard UTF-8 is taken
// too) to UTF-16, '/' becoming '\'. Every code unit is kept as it is, so
// distinct names stay distinct. False for a malformed sequence.
bool decodeUtf8(const char* path, std::wstring* out) {
    out->clear();
    const auto* p = reinterpret_cast<const unsigned char*>(path);
    while (*p != 0) {
        const unsigned char c = *p;
        uint32_t cp;
        int more;
        if (c < 0x80) {
            cp = c;
            more = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            more = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            more = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            more = 3;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (*p & 0x3F);
        }
        if (cp == '/') cp = '\\';
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<wchar_t>(cp));
        }
    }
    return true;
}

// An absolute path ("C:\..." or "\\server\share\...") in the "\\?\" form,
// which the system takes as it is, up to 32767 characters, past MAX_PATH:
// "." segments and doubled separators are dropped and ".." taken back here,
// as the system would have done. Any other path stays as it is.
std::wstring longForm(const std::wstring& path) {
    size_t rootEnd;
    std::wstring out;
    const bool drive =
        path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    if (drive) {
        out = L"\\\\?\\" + path.substr(0, 2);
        rootEnd = 2;
    } else if (path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' &&
               path[2] != L'.' && path[2] != L'\\') {
        out = L"\\\\?\\UNC";
        rootEnd = 1;
    } else {
        return path;
    }
    const size_t base = out.size();
    size_t at = rootEnd;
    while (at < path.size()) {
        while (at < path.size() && path[at] == L'\\') ++at;
        size_t end = at;
        while (end < path.size() && path[end] != L'\\') ++end;
        const size_t n = end - at;
        if (n == 0 || (n == 1 && path[at] == L'.')) {
            // nothing
        } else if (n == 2 && path[at] == L'.' && path[at + 1] == L'.') {
            const size_t cut = out.rfind(L'\\');
            if (cut != std::wstring::npos && cut >= base) out.resize(cut);
        } else {
            out += L'\\';
            out.append(path, at, n);
        }
        at = end;
    }
    if (out.size() == base) out += L'\\';
    return out;
}

// A path of this layer as the system takes it: decoded from UTF-8, absolute
// ones in the long form.
bool toWide(const char* path, std::wstring* out) {
    if (!decodeUtf8(path, out)) return false;
    *out = longForm(*out);
    return true;
}

std::string encode(const std::wstring& wide, UINT codePage) {
    if (wide.empty()) return std::string();
    const int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), &out[0], n,
                        nullptr, nullptr);
    return out;
}

void randomBytes(unsigned char* out, size_t n) {
    if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >=
        0) {
        return;
    }
    // Not expected; time, process and address, stirred. The exclusive
    // creation still keeps names from ever being shared.
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t x = static_cast<uint64_t>(counter.QuadPart) ^
                 (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                 static_cast<uint64_t>(GetTickCount64()) ^ reinterpret_cast<uintptr_t>(&counter);
    for (size_t i = 0; i < n; ++i) {
        if (i % 8 == 0) {  // splitmix64
            x += 0x9E3779B97F4A7C15u;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            x = z ^ (z >> 31);
        }
        out[i] = static_cast<unsigned char>(x >> (8 * (i % 8)));
    }
}

// "<directory of finalPath>\.tmp.<32 hex digits>"
std::string temporaryName(const char* finalPath) {
    unsigned char random[16];
    randomBytes(random, sizeof random);
    static const char HEX[] = "0123456789abcdef";
    char name[5 + 2 * sizeof random];
    memcpy(name, ".tmp.", 5);
    for (size_t i = 0; i < sizeof random; ++i) {
        name[5 + 2 * i] = HEX[random[i] >> 4];
        name[6 + 2 * i] = HEX[random[i] & 0xF];
    }
    size_t dirEnd = strlen(finalPath);
    while (dirEnd > 0 && !isSeparator(finalPath[dirEnd - 1])) --dirEnd;
    std::string path(finalPath, dirEnd);
    path.append(name, sizeof name);
    return path;
}

DWORD attributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

bool isDirectory(const std::wstring& path) {
    const DWORD a = attributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates the directory path[0, end) and whatever is missing above it,
// starting at the deepest.
bool makeDirectories(const std::string& path, size_t end, int* error) {
    std::wstring dir;
    if (!toWide(path.substr(0, end).c_str(), &dir)) {
        *error = EINVAL;
        return false;
    }
    if (CreateDirectoryW(dir.c_str(), nullptr)) return true;
    DWORD failure = GetLastError();
    if (failure == ERROR_ALREADY_EXISTS || failure == ERROR_ACCESS_DENIED) {
        // A drive's root answers "access denied" rather than "exists".
        if (isDirectory(dir)) return true;
        *error = failure == ERROR_ALREADY_EXISTS ? ENOTDIR : EACCES;
        return false;
    }
    if (failure != ERROR_PATH_NOT_FOUND) {
        *error = errnoFor(failure);
        return false;
    }
    size_t parent = end;
    while (parent > 0 && !isSeparator(path[parent - 1])) --parent;
    if (parent <= 1) {
        *error = ENOENT;
        return false;
    }
    if (!makeDirectories(path, parent - 1, error)) return false;
    if (CreateDirectoryW(dir.c_str(), nullptr) || isDirectory(dir)) return true;
    *error = errnoFor(GetLastError());
    return false;
}

}  // namespace

bool File::close() {
    if (handle_ == INVALID) return true;
    const BOOL ok = CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = INVALID;
    if (!ok) errno = errnoFor(GetLastError());
    return ok != 0;
}

OpenStatus openForReading(const char* path, File* file, uint64_t* size, int* error) {
    std::wstring wide;
    if (!toWide(path, &wide)) return OpenStatus::Missing;  // no such name can exist
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        switch (failure) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_NAME:
                return OpenStatus::Missing;
            case ERROR_ACCESS_DENIED:
                // A directory, or a file whose replacement is under way.
                return isDirectory(wide) ? OpenStatus::Directory : OpenStatus::Busy;
            case ERROR_SHARING_VIOLATION:
            case ERROR_LOCK_VIOLATION:
                return OpenStatus::Busy;
            default:
                *error = errnoFor(failure);
                return OpenStatus::Failed;
        }
    }
    File opened;
    opened.adopt(reinterpret_cast<intptr_t>(h));
    if (GetFileType(h) != FILE_TYPE_DISK) return OpenStatus::NotRegular;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        *error = errnoFor(GetLastError());
        return OpenStatus::Failed;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return OpenStatus::Directory;
    *size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    *file = std::move(opened);
    return OpenStatus::Opened;
}

bool readExactly(File& file, void* buffer, size_t n, int* error) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        const DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD got = 0;
        if (!ReadFile(handleOf(file), at, chunk, &got, nullptr)) {
            *error = errnoFor(GetLastError());
            return false;
        }
        if (got == 0) {
            *error = 0;
            return false;
        }
        at += got;
        n -= got;
    }
    return true;
}

bool writeAll(File& file, const void* data, size_t n, int* error) {
    auto* at = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD put = 0;
        if (!WriteFile(handleOf(file), at, chunk, &put, nullptr)) {
            *error = errnoFor(GetLastError());
            return false;
        }
        at += put;
        n -= put;
    }
    return true;
}

CreateStatus createNew(const char* path, File* file, int* error) {
    std::wstring wide;
    if (!toWide(path, &wide)) {
        *error = EINVAL;
        return CreateStatus::Failed;
    }
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        file->adopt(reinterpret_cast<intptr_t>(h));
        return CreateStatus::Created;
    }
    const DWORD failure = GetLastError();
    if (failure == ERROR_FILE_EXISTS || failure == ERROR_ALREADY_EXISTS) {
        return CreateStatus::Exists;
    }
    // A directory in the name's place can also be refused as access denied.
    if (failure == ERROR_ACCESS_DENIED && attributesOf(wide) != INVALID_FILE_ATTRIBUTES) {
        return CreateStatus::Exists;
    }
    if (failure == ERROR_PATH_NOT_FOUND) return CreateStatus::Missing;
    *error = errnoFor(failure);
    return CreateStatus::Failed;
}

CreateStatus createEmptyNew(const char* path, int* error) {
    File file;
    const CreateStatus created = createNew(path, &file, error);
    if (created == CreateStatus::Created && !file.close()) {
        *error = errno;  // set by close
        return CreateStatus::Failed;
    }
    return created;
}

CreateStatus createTemporaryBeside(const char* finalPath, File* file, std::string* tempPath,
                                   int* error) {
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        std::string candidate = temporaryName(finalPath);
        const CreateStatus created = createNew(candidate.c_str(), file, error);
        if (created == CreateStatus::Exists) continue;
        if (created == CreateStatus::Created) *tempPath = std::move(candidate);
        return created;
    }
    *error = EEXIST;
    return CreateStatus::Failed;
}

RenameStatus renameIntoPlace(const std::string& tempPath, const char* finalPath, int* error) {
    std::wstring from, to;
    if (toWide(tempPath.c_str(), &from) && toWide(finalPath, &to)) {
        // A scanner or indexer that opens the fresh file holds it for a few
        // milliseconds: the same rename, a little later, succeeds.
        static const DWORD RETRY_PAUSES_MS[] = {2, 5, 10, 20, 30, 33};
        DWORD failure = ERROR_SUCCESS;
        for (size_t attempt = 0;; ++attempt) {
            if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                return RenameStatus::Replaced;
            }
            failure = GetLastError();
            if ((failure != ERROR_ACCESS_DENIED && failure != ERROR_SHARING_VIOLATION) ||
                attempt == sizeof RETRY_PAUSES_MS / sizeof RETRY_PAUSES_MS[0]) {
                break;
            }
            Sleep(RETRY_PAUSES_MS[attempt]);
        }
        const DWORD existing = attributesOf(to);
        if ((failure == ERROR_ACCESS_DENIED || failure == ERROR_SHARING_VIOLATION) &&
            existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            // Open elsewhere: the file there is a whole one of the same entry,
            // made from the same class bytes under the same configuration.
            removeFile(tempPath);
            return RenameStatus::KeptExisting;
        }
        *error = errnoFor(failure);
    } else {
        *error = EINVAL;
    }
    removeFile(tempPath);
    return RenameStatus::Failed;
}

void removeFile(const std::string& path) {
    std::wstring wide;
    if (toWide(path.c_str(), &wide)) DeleteFileW(wide.c_str());
}

bool createParentDirectories(const char* path, int* error) {
    const std::string p(path);
    size_t end = p.size();
    while (end > 0 && !isSeparator(p[end - 1])) --end;
    if (end <= 1) return true;  // the current directory or a root
    return makeDirectories(p, end - 1, error);
}

bool nameExists(const char* path) {
    std::wstring wide;
    return toWide(path, &wide) && attributesOf(wide) != INVALID_FILE_ATTRIBUTES;
}

LinkStatus linkWhereFree(const std::string& tempPath, const char* finalPath, int* error) {
    std::wstring from, to;
    if (!toWide(tempPath.c_str(), &from) || !toWide(finalPath, &to)) {
        *error = EINVAL;
        return LinkStatus::Failed;
    }
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return LinkStatus::Linked;
    const DWORD failure = GetLastError();
    if (failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS) return LinkStatus::Exists;
    if (failure == ERROR_INVALID_FUNCTION || failure == ERROR_NOT_SUPPORTED ||
        failure == ERROR_NOT_SAME_DEVICE || failure == ERROR_TOO_MANY_LINKS) {
        return LinkStatus::Unsupported;
    }
    if (attributesOf(to) != INVALID_FILE_ATTRIBUTES) return LinkStatus::Exists;
    *error = errnoFor(failure);
    return LinkStatus::Failed;
}

CreateStatus createUnnamedBeside(const char*, File*, int*) { return CreateStatus::Unsupported; }

LinkStatus nameUnnamed(const File&, const char*, int*) { return LinkStatus::Unsupported; }

OpenStatus openLocked(const char* path, bool exclusive, int waitMillis, File* file, int* error) {
    std::wstring wide;
    if (!toWide(path, &wide)) return OpenStatus::Missing;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_PATH_NOT_FOUND) return OpenStatus::Missing;
        if (failure == ERROR_ACCESS_DENIED && isDirectory(wide)) return OpenStatus::Directory;
        *error = errnoFor(failure);
        return OpenStatus::Failed;
    }
    File opened;
    opened.adopt(reinterpret_cast<intptr_t>(h));
    if (GetFileType(h) != FILE_TYPE_DISK) return OpenStatus::NotRegular;
    // Never a blocking wait: a lock held by a process that hangs must not
    // hold up this one's exit.
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    for (int waited = 0;; waited += 2) {
        OVERLAPPED at = {};
        if (LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at)) break;
        const DWORD failure = GetLastError();
        if (failure != ERROR_LOCK_VIOLATION && failure != ERROR_IO_PENDING) {
            *error = errnoFor(failure);
            return OpenStatus::Failed;
        }
        if (waited >= waitMillis) return OpenStatus::Busy;
        Sleep(2);
    }
    *file = std::move(opened);
    return OpenStatus::Opened;
}

bool readWholeFile(File& file, size_t maxSize, std::string* content, int* error) {
    content->clear();
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(handleOf(file), start, nullptr, FILE_BEGIN)) {
        *error = errnoFor(GetLastError());
        return false;
    }
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(handleOf(file), buffer, sizeof buffer, &got, nullptr)) {
            *error = errnoFor(GetLastError());
            return false;
        }
        if (got == 0) return true;
        content->append(buffer, got);
        if (content->size() > maxSize) {
            *error = EFBIG;
            return false;
        }
    }
}

bool rewriteFile(File& file, const std::string& text, int* error) {
    *error = 0;
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(handleOf(file), start, nullptr, FILE_BEGIN) ||
        !writeAll(file, text.data(), text.size(), error)) {
        if (*error == 0) *error = errnoFor(GetLastError());
        return false;
    }
    if (!SetEndOfFile(handleOf(file))) {
        *error = errnoFor(GetLastError());
        return false;
    }
    return true;
}

std::string nativeForm(const char* path) {
    std::wstring wide;
    if (decodeUtf8(path, &wide)) {
        std::string ansi = encode(wide, CP_ACP);
        if (!ansi.empty() || wide.empty()) return ansi;
    }
    std::string native(path);
    for (char& c : native) {
        if (c == '/') c = '\\';
    }
    return native;
}

std::string rootFromProperty(const char* value) {
    const int n = MultiByteToWideChar(CP_ACP, 0, value, -1, nullptr, 0);
    if (n <= 1) return std::string();
    std::wstring given(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, value, -1, &given[0], n);
    given.resize(static_cast<size_t>(n - 1));
    for (wchar_t& c : given) {
        if (c == L'/') c = L'\\';
    }
    // A "~" left for the home folder (see homeDirectory): the wide one.
    const wchar_t* home = _wgetenv(L"USERPROFILE");
    if (given[0] == L'~' && (given.size() == 1 || given[1] == L'\\') && home != nullptr &&
        home[0] != L'\0') {
        std::wstring folder = home;
        while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/')) {
            folder.pop_back();
        }
        given = folder + given.substr(1);
    }
    // Unresolved (no such drive, say), the path is left to fail where it is
    // opened.
    std::wstring full = given;
    std::wstring buffer(given.size() + MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD got =
            GetFullPathNameW(given.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], nullptr);
        if (got == 0) break;
        if (got < buffer.size()) {
            full.assign(buffer, 0, got);
            break;
        }
        buffer.assign(got, L'\0');
    }
    while (full.size() > 1 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    return encode(full, CP_UTF8);
}

// Absolute paths go through the "\\?\UNC\" form: 32767 characters, less that
// prefix and the closing NUL.
size_t maxPathLength() { return 32767 - 8 - 1; }

}  // namespace files
