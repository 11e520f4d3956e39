#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "dir_files.h"

namespace quvserver {

namespace {

// A descriptor that closes itself.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        // Negative means nothing is owned, which covers both a failed open and a moved-from
        // object.
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // The swap leaves the old descriptor in o, and the temporary on the right-hand side closes it
    // when it dies. In openParent, d = Fd(next) closes the parent directory this way.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

[[noreturn]] void failOn(const std::string& what, int err) {
    // On Linux a link met with O_NOFOLLOW gives ELOOP, or ENOTDIR when O_DIRECTORY is set too, so
    // both codes share one message.
    if (err == ELOOP || err == ENOTDIR)
        throw std::runtime_error(what + " is a symbolic link or not a directory: not followed");
    throw std::runtime_error(what + ": " + std::strerror(err));
}

void checkAllowed(int fd, const std::string& shown, const DirIds& forbidden) {
    if (forbidden.empty()) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) failOn(shown, errno);
    if (forbidden.count({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}))
        throw std::runtime_error(shown + " is a directory of --classes: not written");
}

// The directory holding DIR/<className>, opened segment by segment without
// following links (created when asked); none of them may be `forbidden`.
// Sets leaf to the last segment. Returns -1 with errno ENOENT when a
// directory is missing and not created.
Fd openParent(const std::string& dir, const std::string& className, bool create, std::string* leaf,
              const DirIds& forbidden = {}) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0) failOn(dir, errno);
    checkAllowed(d.get(), dir, forbidden);
    size_t start = 0;
    for (size_t slash; (slash = className.find('/', start)) != std::string::npos;
         start = slash + 1) {
        const std::string segment = className.substr(start, slash - start);
        const std::string shown = dir + "/" + className.substr(0, slash);
        int next =
            ::openat(d.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(d.get(), segment.c_str(), 0777) != 0 && errno != EEXIST)
                failOn(shown, errno);
            next =
                ::openat(d.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            if (errno == ENOENT) return Fd(-1);
            failOn(shown, errno);
        }
        d = Fd(next);
        checkAllowed(d.get(), shown, forbidden);
    }
    *leaf = className.substr(start);
    return d;
}

// The whole regular file at name under the directory, or nullopt when there is
// none (or it is not a regular file).
std::optional<std::string> readAt(int dirFd, const std::string& name, const std::string& shown) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is
    // checked on the open descriptor afterwards, so the file checked is the file read.
    Fd f(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (f.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        failOn(shown, errno);
    }
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) failOn(shown, errno);
    if (!S_ISREG(st.st_mode)) return std::nullopt;  // a directory, a device...
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        ssize_t k = ::read(f.get(), buf, sizeof buf);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) failOn("cannot read " + shown, errno);
        if (k == 0) break;
        text.append(buf, static_cast<size_t>(k));
        // A text of exactly INT32_MAX bytes passes. The test runs after each chunk, so an endless
        // or growing file stops at most one buffer past the limit.
        if (text.size() > static_cast<size_t>(INT32_MAX))
            throw std::runtime_error(shown + " is too large");
    }
    return text;
}

}  // namespace

std::optional<DirId> dirIdOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::vector<std::optional<std::string>> readBelow(const std::string& dir,
                                                  const std::string& className,
                                                  const std::vector<std::string>& suffixes) {
    std::vector<std::optional<std::string>> found(suffixes.size());
    std::string leaf;
    Fd parent = openParent(dir, className, false, &leaf);
    if (parent.get() < 0) return found;
    for (size_t i = 0; i < suffixes.size(); ++i) {
        // Results keep the order of suffixes, and the parent is walked just once for the whole
        // set.
        found[i] = readAt(parent.get(), leaf + suffixes[i], dir + "/" + className + suffixes[i]);
    }
    return found;
}

void writeBelow(const std::string& dir, const std::string& className, const std::string& suffix,
                const Bytes& bytes, const DirIds& forbidden) {
    static std::atomic<unsigned long> sequence{0};
    std::string leaf;
    Fd parent = openParent(dir, className, true, &leaf, forbidden);
    const std::string temporary = leaf + suffix + ".tmp." + std::to_string(::getpid()) + "." +
                                  std::to_string(sequence.fetch_add(1));
    const std::string shown = dir + "/" + className + suffix + " (through " + temporary + ")";
    {
        Fd out(::openat(parent.get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.get() < 0) failOn("cannot create " + shown, errno);
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t k = ::write(out.get(), bytes.data() + at, bytes.size() - at);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                int err = errno;
                ::unlinkat(parent.get(), temporary.c_str(), 0);
                failOn("cannot write " + shown, err);
            }
            at += static_cast<size_t>(k);
        }
    }
    // A link in the final name is replaced, never followed.
    if (::renameat(parent.get(), temporary.c_str(), parent.get(), (leaf + suffix).c_str()) != 0) {
        int err = errno;
        ::unlinkat(parent.get(), temporary.c_str(), 0);
        failOn("cannot rename to " + shown, err);
    }
}

std::string programDirectory() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
    // When the link under /proc cannot be resolved, the current directory stands in for the
    // program's own.
    return ec ? std::filesystem::current_path(ec).string() : self.parent_path().string();
}

}  // namespace quvserver
