// Files on POSIX systems (Linux, macOS): plain system calls, no buffering.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/files.h"

#if !defined(__APPLE__)
#include <sys/random.h>  // getrandom; macOS has arc4random_buf in <cstdlib>
#endif

namespace files {

namespace {

constexpr int TEMPORARY_ATTEMPTS = 16;

int fd(const File& file) { return static_cast<int>(file.handle()); }

uint64_t mix64(uint64_t z) {  // splitmix64's finaliser: a bijection
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Only reached when the system generator is unavailable (no getrandom and
// no /dev/urandom): time, process and a counter, stirred. The exclusive
// creation still keeps names from ever being shared. (Unused on macOS,
// whose arc4random_buf cannot fail.)
[[maybe_unused]] void weakRandomBytes(unsigned char* out, size_t n) {
    // Trivially destructible: safe while another thread calls exit().
    static std::atomic<uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_sec) * 1000000007u ^
                 static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                 reinterpret_cast<uintptr_t>(&now) ^ (counter.fetch_add(1) << 48);
    for (size_t i = 0; i < n; ++i) {
        if (i % 8 == 0) x = mix64(x + 0x9E3779B97F4A7C15u);  // splitmix64
        out[i] = static_cast<unsigned char>(x >> (8 * (i % 8)));
    }
}

void randomBytes(unsigned char* out, size_t n) {
#if defined(__APPLE__)
    arc4random_buf(out, n);
#else
    // Never waits: early in boot the pool may not be ready yet.
    if (getrandom(out, n, GRND_NONBLOCK) == static_cast<ssize_t>(n)) return;
    const int urandom = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (urandom >= 0) {
        const ssize_t got = ::read(urandom, out, n);
        ::close(urandom);
        if (got == static_cast<ssize_t>(n)) return;
    }
    weakRandomBytes(out, n);
#endif
}

// The bits of the temporary names: 128 random bits drawn once per process,
// then a counter through a bijective mixer, so no two names of one process
// are alike and those of other processes and hosts differ by their seed. A
// name found taken (a forked child repeats its parent's names) draws a new
// seed. Trivially destructible: safe while another thread calls exit().
std::atomic<bool> nameSeeded{false};
std::atomic<uint64_t> nameSeed[2];
std::atomic<uint64_t> nameCounter{0};

void seedNames() {
    unsigned char random[16];
    randomBytes(random, sizeof random);
    uint64_t words[2] = {0, 0};
    for (size_t i = 0; i < sizeof random; ++i) words[i / 8] = words[i / 8] << 8 | random[i];
    nameSeed[0].store(words[0], std::memory_order_relaxed);
    nameSeed[1].store(words[1], std::memory_order_relaxed);
    nameSeeded.store(true, std::memory_order_release);
}

void nameBits(unsigned char out[16]) {
    if (!nameSeeded.load(std::memory_order_acquire)) seedNames();
    const uint64_t n = nameCounter.fetch_add(1, std::memory_order_relaxed);
    const uint64_t words[2] = {
        mix64(nameSeed[0].load(std::memory_order_relaxed) + n),
        mix64(nameSeed[1].load(std::memory_order_relaxed) ^ (n * 0x9E3779B97F4A7C15u))};
    for (size_t i = 0; i < 16; ++i)
        out[i] = static_cast<unsigned char>(words[i / 8] >> (8 * (i % 8)));
}

// "<directory of finalPath>/.tmp.<32 hex digits>"
std::string temporaryName(const char* finalPath) {
    unsigned char random[16];
    nameBits(random);
    static const char HEX[] = "0123456789abcdef";
    char name[5 + 2 * sizeof random];
    memcpy(name, ".tmp.", 5);
    for (size_t i = 0; i < sizeof random; ++i) {
        name[5 + 2 * i] = HEX[random[i] >> 4];
        name[6 + 2 * i] = HEX[random[i] & 0xF];
    }
    const char* slash = strrchr(finalPath, '/');
    std::string path;
    if (slash != nullptr) path.assign(finalPath, static_cast<size_t>(slash - finalPath) + 1);
    path.append(name, sizeof name);
    return path;
}

bool isDirectory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory path[0, end) and whatever is missing above it,
// starting at the deepest: one mkdir when only the last one is missing.
bool makeDirectories(const std::string& path, size_t end, int* error) {
    const std::string dir = path.substr(0, end);
    if (::mkdir(dir.c_str(), 0777) == 0) return true;
    if (errno == EEXIST) {
        if (isDirectory(dir.c_str())) return true;
        *error = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) {
        *error = errno;
        return false;
    }
    const size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0) {
        *error = ENOENT;
        return false;
    }
    if (!makeDirectories(path, slash, error)) return false;
    if (::mkdir(dir.c_str(), 0777) == 0 || (errno == EEXIST && isDirectory(dir.c_str()))) {
        return true;
    }
    *error = errno;
    return false;
}

}  // namespace

bool File::close() {
    if (handle_ == INVALID) return true;
    const int result = ::close(static_cast<int>(handle_));
    handle_ = INVALID;
    return result == 0;
}

namespace {

// Opens a regular file without ever waiting (O_NONBLOCK: a FIFO does not
// wait for a writer) and takes its size from the open file.
OpenStatus openRegular(const char* path, int flags, File* file, uint64_t* size, int* error) {
    int handle;
    do {
        handle = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return OpenStatus::Missing;
        *error = errno;
        return OpenStatus::Failed;
    }
    File opened;
    opened.adopt(handle);
    struct stat st {};
    if (::fstat(handle, &st) != 0) {
        *error = errno;
        return OpenStatus::Failed;
    }
    if (S_ISDIR(st.st_mode)) return OpenStatus::Directory;
    if (!S_ISREG(st.st_mode)) return OpenStatus::NotRegular;
    *size = static_cast<uint64_t>(st.st_size);
    *file = std::move(opened);
    return OpenStatus::Opened;
}

}  // namespace

OpenStatus openForReading(const char* path, File* file, uint64_t* size, int* error) {
    return openRegular(path, O_RDONLY, file, size, error);
}

bool readExactly(File& file, void* buffer, size_t n, int* error) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        const ssize_t got = ::read(fd(file), at, n > SSIZE_MAX ? SSIZE_MAX : n);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *error = errno;
            return false;
        }
        if (got == 0) {
            *error = 0;
            return false;
        }
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool writeAll(File& file, const void* data, size_t n, int* error) {
    auto* at = static_cast<const unsigned char*>(data);
    while (n > 0) {
        const ssize_t put = ::write(fd(file), at, n > SSIZE_MAX ? SSIZE_MAX : n);
        if (put < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        at += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

CreateStatus createNew(const char* path, File* file, int* error) {
    int handle;
    do {
        handle = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (handle < 0 && errno == EINTR);
    if (handle >= 0) {
        file->adopt(handle);
        return CreateStatus::Created;
    }
    if (errno == EEXIST) return CreateStatus::Exists;
    if (errno == ENOENT || errno == ENOTDIR) return CreateStatus::Missing;
    *error = errno;
    return CreateStatus::Failed;
}

CreateStatus createEmptyNew(const char* path, int* error) {
#if defined(__linux__)
    // A regular file made by mknod needs no privilege, and no descriptor to close.
    int made;
    do {
        made = ::mknod(path, S_IFREG | 0666, 0);
    } while (made != 0 && errno == EINTR);
    if (made == 0) return CreateStatus::Created;
    if (errno == EEXIST) return CreateStatus::Exists;
    if (errno == ENOENT || errno == ENOTDIR) return CreateStatus::Missing;
    if (errno != EPERM && errno != EINVAL) {  // else a file system without it: open and close
        *error = errno;
        return CreateStatus::Failed;
    }
#endif
    File file;
    const CreateStatus created = createNew(path, &file, error);
    if (created == CreateStatus::Created && !file.close()) {
        *error = errno;
        return CreateStatus::Failed;
    }
    return created;
}

CreateStatus createTemporaryBeside(const char* finalPath, File* file, std::string* tempPath,
                                   int* error) {
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        std::string candidate = temporaryName(finalPath);
        const CreateStatus created = createNew(candidate.c_str(), file, error);
        if (created == CreateStatus::Exists) {
            seedNames();  // a forked child repeats its parent's names
            continue;
        }
        if (created == CreateStatus::Created) *tempPath = std::move(candidate);
        return created;
    }
    *error = EEXIST;
    return CreateStatus::Failed;
}

RenameStatus renameIntoPlace(const std::string& tempPath, const char* finalPath, int* error) {
    if (::rename(tempPath.c_str(), finalPath) == 0) return RenameStatus::Replaced;
    *error = errno;
    removeFile(tempPath);
    return RenameStatus::Failed;
}

void removeFile(const std::string& path) {
    const int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
}

bool createParentDirectories(const char* path, int* error) {
    const std::string p(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0) return true;  // the current or root directory
    return makeDirectories(p, slash, error);
}

bool nameExists(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

LinkStatus linkWhereFree(const std::string& tempPath, const char* finalPath, int* error) {
    if (::link(tempPath.c_str(), finalPath) == 0) return LinkStatus::Linked;
    if (errno == EEXIST) return LinkStatus::Exists;
    if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EXDEV ||
        errno == EMLINK) {
        return LinkStatus::Unsupported;
    }
    *error = errno;
    return LinkStatus::Failed;
}

#if defined(__linux__) && defined(O_TMPFILE)
CreateStatus createUnnamedBeside(const char* finalPath, File* file, int* error) {
    const std::string p(finalPath);
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : p.substr(0, slash);
    int handle;
    do {
        handle = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    } while (handle < 0 && errno == EINTR);
    if (handle >= 0) {
        file->adopt(handle);
        return CreateStatus::Created;
    }
    if (errno == ENOENT || errno == ENOTDIR) return CreateStatus::Missing;
    // Older kernels take O_TMPFILE for O_DIRECTORY and refuse to write one.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return CreateStatus::Unsupported;
    *error = errno;
    return CreateStatus::Failed;
}

LinkStatus nameUnnamed(const File& file, const char* finalPath, int* error) {
    // Linking the descriptor itself (AT_EMPTY_PATH) needs a privilege; its
    // /proc name does not.
    const std::string self = "/proc/self/fd/" + std::to_string(fd(file));
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, finalPath, AT_SYMLINK_FOLLOW) == 0)
        return LinkStatus::Linked;
    if (errno == EEXIST) return LinkStatus::Exists;
    if (errno == ENOENT && !nameExists("/proc/self/fd")) return LinkStatus::Unsupported;
    *error = errno;
    return LinkStatus::Failed;
}
#else
// No unnamed files here (macOS, the BSDs): stores take a temporary name.
CreateStatus createUnnamedBeside(const char*, File*, int*) { return CreateStatus::Unsupported; }

LinkStatus nameUnnamed(const File&, const char*, int*) { return LinkStatus::Unsupported; }
#endif

OpenStatus openLocked(const char* path, bool exclusive, int waitMillis, File* file, int* error) {
    File opened;
    uint64_t size = 0;
    const OpenStatus status = openRegular(path, O_RDWR | O_CREAT, &opened, &size, error);
    if (status != OpenStatus::Opened) return status;
    const int handle = fd(opened);
    // Never a blocking wait: a lock held by a process that hangs must not
    // hold up this one's exit.
    for (int waited = 0;; waited += 2) {
        if (::flock(handle, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = errno;
            return OpenStatus::Failed;
        }
        if (waited >= waitMillis) return OpenStatus::Busy;
        const timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
    *file = std::move(opened);
    return OpenStatus::Opened;
}

bool readWholeFile(File& file, size_t maxSize, std::string* content, int* error) {
    content->clear();
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd(file), buffer, sizeof buffer, at);
        if (got < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        if (got == 0) return true;
        content->append(buffer, static_cast<size_t>(got));
        if (content->size() > maxSize) {
            *error = EFBIG;
            return false;
        }
        at += got;
    }
}

bool rewriteFile(File& file, const std::string& text, int* error) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put =
            ::pwrite(fd(file), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (put < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    if (::ftruncate(fd(file), static_cast<off_t>(text.size())) != 0) {
        *error = errno;
        return false;
    }
    return true;
}

std::string nativeForm(const char* path) { return path; }

std::string rootFromProperty(const char* value) { return value; }

size_t maxPathLength() { return PATH_MAX - 1; }

}  // namespace files
