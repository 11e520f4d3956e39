#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "file_stat.h"

namespace quvcache {

namespace {

int64_t nanos(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * NANOS_PER_SECOND + static_cast<int64_t>(t.tv_nsec);
}

timespec timespecOf(int64_t n) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(n / NANOS_PER_SECOND);
    t.tv_nsec = static_cast<long>(n % NANOS_PER_SECOND);
    // Division truncates toward zero, but tv_nsec must not be negative. For n = -1500000000 the
    // parts are -1 s and -500000000 ns, which become -2 s and 500000000 ns.
    if (t.tv_nsec < 0) {
        t.tv_nsec += NANOS_PER_SECOND;
        --t.tv_sec;
    }
    return t;
}

}  // namespace

bool statFile(const std::string& path, FileStat* out) {
    *out = FileStat{};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        out->link = true;
        if (::stat(path.c_str(), &st) != 0) {
            out->type = FileType::Other;  // a link that leads nowhere
            return true;
        }
    }
    out->type = S_ISREG(st.st_mode)   ? FileType::Regular
                : S_ISDIR(st.st_mode) ? FileType::Directory
                                      : FileType::Other;
    out->size = static_cast<uint64_t>(st.st_size);
    out->allocated = static_cast<uint64_t>(st.st_blocks) * 512;  // st_blocks counts 512 bytes
#if defined(__APPLE__)
    out->modified = nanos(st.st_mtimespec);
    out->accessed = nanos(st.st_atimespec);
#else
    out->modified = nanos(st.st_mtim);
    out->accessed = nanos(st.st_atim);
#endif
    return true;
}

bool setFileTimes(const std::string& path, int64_t accessed, int64_t modified) {
    const timespec times[2] = {timespecOf(accessed), timespecOf(modified)};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool setAccessTime(const std::string& path, int64_t accessed) {
    timespec times[2] = {timespecOf(accessed), {}};
    times[1].tv_nsec = UTIME_OMIT;
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::filesystem::path nativePath(const std::string& path) { return path; }

bool listNames(const std::string& dir, std::vector<std::string>* names) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    const bool read = errno == 0;
    ::closedir(d);
    return read;
}

bool removeName(const std::string& path, std::string* error) {
    if (std::remove(path.c_str()) == 0) return true;
    *error = std::strerror(errno);
    return false;
}

std::vector<std::string> programArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

int64_t nowNanos() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanos(now);
}

}  // namespace quvcache
