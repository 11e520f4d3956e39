#include "class_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "instr/md5.h"

namespace fs = std::filesystem;

namespace quvserver {

namespace {

std::string classFile(const std::string& dir, const std::string& className) {
    if (!staysInside(className)) {
        throw std::runtime_error("class name \"" + className + "\" would leave " + dir);
    }
    return dir + "/" + className + ".class";
}

// A descriptor that closes itself.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

[[noreturn]] void failOn(const std::string& what, int err) {
    if (err == ELOOP || err == ENOTDIR)
        throw std::runtime_error(what + " is a symbolic link or not a directory: not followed");
    throw std::runtime_error(what + ": " + std::strerror(err));
}

// The directory holding DIR/<className>, opened segment by segment without
// following links (created when asked). Sets leaf to the last segment.
// Returns -1 with errno ENOENT when a directory is missing and not created.
Fd openParent(const std::string& dir, const std::string& className, bool create,
              std::string* leaf) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0) failOn(dir, errno);
    size_t start = 0;
    for (size_t slash; (slash = className.find('/', start)) != std::string::npos;
         start = slash + 1) {
        const std::string segment = className.substr(start, slash - start);
        const std::string shown = dir + "/" + className.substr(0, slash);
        int next = ::openat(d.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(d.get(), segment.c_str(), 0777) != 0 && errno != EEXIST) failOn(shown, errno);
            next = ::openat(d.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            if (errno == ENOENT) return Fd(-1);
            failOn(shown, errno);
        }
        d = Fd(next);
    }
    *leaf = className.substr(start);
    return d;
}

// The whole regular file at name under the directory, or nullopt when there is
// none (or it is not a regular file).
std::optional<std::string> readBelow(int dirFd, const std::string& name, const std::string& shown) {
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
        if (text.size() > static_cast<size_t>(INT32_MAX))
            throw std::runtime_error(shown + " is too large");
    }
    return text;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return text;
}

}  // namespace

bool staysInside(const std::string& className) {
    if (className.empty() || className[0] == '/') return false;
    size_t start = 0;
    for (size_t i = 0; i <= className.size(); ++i) {
        char c = i < className.size() ? className[i] : '/';
        if (c == '\\' || c == '\0') return false;
        if (c != '/') continue;
        std::string segment = className.substr(start, i - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = i + 1;
    }
    return true;
}

std::vector<int32_t> parseIds(const std::string& text) {
    std::vector<int32_t> ids;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        size_t last = line.find_last_not_of(" \t\r");
        std::string word = line.substr(first, last - first + 1);
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(word.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
            throw std::runtime_error("line " + std::to_string(number) +
                                     " is not a 32-bit integer: \"" + word + "\"");
        }
        ids.push_back(static_cast<int32_t>(v));
    }
    return ids;
}

std::optional<ClassAnswer> findClass(const std::string& dir, const std::string& className) {
    const std::string path = classFile(dir, className);
    std::string leaf;
    Fd parent = openParent(dir, className, false, &leaf);
    if (parent.get() < 0) return std::nullopt;
    std::optional<std::string> bytes = readBelow(parent.get(), leaf + ".class", path);
    if (!bytes) return std::nullopt;
    if (bytes->empty()) throw std::runtime_error(path + " is empty");
    ClassAnswer answer;
    answer.path = path;
    answer.classBytes.assign(bytes->begin(), bytes->end());
    const std::string idsPath = dir + "/" + className + ".ids";
    if (std::optional<std::string> ids = readBelow(parent.get(), leaf + ".ids", idsPath)) {
        try {
            answer.ids = parseIds(*ids);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(idsPath + ": " + e.what());
        }
    }
    return answer;
}

std::string recordClass(const std::string& dir, const std::string& className, const Bytes& bytes) {
    static std::atomic<unsigned long> sequence{0};
    const std::string path = classFile(dir, className);
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string leaf;
    Fd parent = openParent(dir, className, true, &leaf);
    const std::string temporary = leaf + ".class.tmp." + std::to_string(::getpid()) + "." +
                                  std::to_string(sequence.fetch_add(1));
    const std::string shown = path + " (through " + temporary + ")";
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
    if (::renameat(parent.get(), temporary.c_str(), parent.get(), (leaf + ".class").c_str()) != 0) {
        int err = errno;
        ::unlinkat(parent.get(), temporary.c_str(), 0);
        failOn("cannot rename to " + shown, err);
    }
    return path;
}

std::string overlap(const std::string& classesDir, const std::string& recordDir) {
    std::error_code ec1, ec2;
    fs::path c = fs::canonical(classesDir, ec1);
    fs::path r = fs::canonical(recordDir, ec2);
    if (ec1 || ec2) return "";
    auto inside = [](const fs::path& inner, const fs::path& outer) {
        auto i = inner.begin();
        for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
            if (i == inner.end() || *i != *o) return false;
        }
        return true;
    };
    if (c == r) return "--classes and --record name the same directory " + c.string();
    if (inside(r, c))
        return "--record " + r.string() + " lies inside --classes " + c.string() +
               ": a client could plant the classes answered with";
    if (inside(c, r))
        return "--classes " + c.string() + " lies inside --record " + r.string() +
               ": a client could plant the classes answered with";
    return "";
}

std::string treeDigest(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    if (ec) throw std::runtime_error("cannot read " + dir + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) throw std::runtime_error("cannot read " + dir + ": " + ec.message());
        const fs::path& p = it->path();
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string ext = p.extension().string();
        if (ext != ".class" && ext != ".ids") continue;
        names.push_back(p.lexically_relative(dir).generic_string());
    }
    std::sort(names.begin(), names.end());
    md5_t ctx;
    md5_init(&ctx);
    for (const std::string& name : names) {
        std::string content = readWhole(dir + "/" + name);
        std::string head = name + '\0' + std::to_string(content.size()) + '\0';
        md5_process(&ctx, head.data(), static_cast<unsigned int>(head.size()));
        for (size_t at = 0; at < content.size(); at += 1u << 30) {
            size_t k = std::min(content.size() - at, size_t(1) << 30);
            md5_process(&ctx, content.data() + at, static_cast<unsigned int>(k));
        }
    }
    unsigned char sig[MD5_SIZE];
    md5_finish(&ctx, sig);
    char text[MD5_STRING_SIZE];
    md5_sig_to_string(sig, text, sizeof text);
    return text;
}

}  // namespace quvserver
