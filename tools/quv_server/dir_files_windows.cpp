#include <process.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "dir_files.h"

namespace fs = std::filesystem;

namespace quvserver {

namespace {

// True when the path is a symbolic link, a junction or another reparse point.
bool isLink(const fs::path& p) {
    // The attributes are those of the link itself, not of its target. A path that does not exist
    // gives INVALID_FILE_ATTRIBUTES and counts as no link, which lets parentOf go on to create it.
    DWORD a = ::GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::optional<DirId> idOf(const fs::path& p) {
    HANDLE h = ::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0 &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return DirId{info.dwVolumeSerialNumber,
                 (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

void checkAllowed(const fs::path& d, const std::string& shown, const DirIds& forbidden) {
    if (forbidden.empty()) return;
    auto id = idOf(d);
    if (id && forbidden.count(*id))
        throw std::runtime_error(shown + " is a directory of --classes: not written");
}

// The directory holding DIR/<className>, checked segment by segment (created
// when asked); none of them may be `forbidden`. Empty when a directory is
// missing and not created.
fs::path parentOf(const std::string& dir, const std::string& className, bool create,
                  std::string* leaf, const DirIds& forbidden = {}) {
    fs::path d = fs::u8path(dir);
    checkAllowed(d, dir, forbidden);
    size_t start = 0;
    for (size_t slash; (slash = className.find('/', start)) != std::string::npos;
         start = slash + 1) {
        d /= fs::u8path(className.substr(start, slash - start));
        const std::string shown = dir + "/" + className.substr(0, slash);
        std::error_code ec;
        if (isLink(d)) throw std::runtime_error(shown + " is a symbolic link: not followed");
        if (!fs::is_directory(d, ec)) {
            if (!create) return {};
            fs::create_directory(d, ec);
            if (ec || isLink(d) || !fs::is_directory(d, ec))
                throw std::runtime_error("cannot create " + shown);
        }
        checkAllowed(d, shown, forbidden);
    }
    *leaf = className.substr(start);
    return d;
}

}  // namespace

std::optional<DirId> dirIdOf(const std::string& path) { return idOf(fs::u8path(path)); }

std::vector<std::optional<std::string>> readBelow(const std::string& dir,
                                                  const std::string& className,
                                                  const std::vector<std::string>& suffixes) {
    std::vector<std::optional<std::string>> found(suffixes.size());
    std::string leaf;
    fs::path parent = parentOf(dir, className, false, &leaf);
    if (parent.empty()) return found;
    for (size_t i = 0; i < suffixes.size(); ++i) {
        const fs::path p = parent / fs::u8path(leaf + suffixes[i]);
        const std::string shown = dir + "/" + className + suffixes[i];
        if (isLink(p)) throw std::runtime_error(shown + " is a symbolic link: not followed");
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) continue;
        std::ifstream in(p, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + shown);
        found[i] =
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::runtime_error("cannot read " + shown);
    }
    return found;
}

void writeBelow(const std::string& dir, const std::string& className, const std::string& suffix,
                const Bytes& bytes, const DirIds& forbidden) {
    static std::atomic<unsigned long> sequence{0};
    std::string leaf;
    fs::path parent = parentOf(dir, className, true, &leaf, forbidden);
    const std::string temporary = leaf + suffix + ".tmp." + std::to_string(::_getpid()) + "." +
                                  std::to_string(sequence.fetch_add(1));
    const fs::path tmp = parent / fs::u8path(temporary);
    const std::string shown = dir + "/" + className + suffix + " (through " + temporary + ")";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        std::error_code ignored;
        if (!out) {
            fs::remove(tmp, ignored);
            throw std::runtime_error("cannot write " + shown);
        }
    }
    std::error_code ec;
    fs::rename(tmp, parent / fs::u8path(leaf + suffix), ec);  // replaces a link, never follows it
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::runtime_error("cannot rename to " + shown + ": " + ec.message());
    }
}

std::string programDirectory() {
    wchar_t path[MAX_PATH * 4];
    DWORD n = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    std::error_code ec;
    // A return equal to the buffer size means the path was cut short: with 1040 characters of
    // room, 1039 is the longest usable result. A cut or failed path falls back to the current
    // directory.
    if (n == 0 || n >= std::size(path)) return fs::current_path(ec).u8string();
    return fs::path(path).parent_path().u8string();
}

}  // namespace quvserver
