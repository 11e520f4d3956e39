#include "instr/cache.h"

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#if defined(_WIN32)
#include <process.h>
#define QUV_GETPID _getpid
#else
#include <unistd.h>
#define QUV_GETPID getpid
#endif

#include "core/errors.h"
#include "core/settings.h"
#include "link/wire.h"

namespace fs = boost::filesystem;

namespace {

// The longest file or directory name that every supported file system takes.
constexpr size_t MAX_NAME_LENGTH = 255;
// ".<32 hex digits>.class": what an entry's file name adds to the simple name.
constexpr size_t CLASS_SUFFIX_LENGTH = 1 + 32 + 6;

fs::path nativePath(const char* path) {
    fs::path p(path);
    p.make_preferred();
    return p;
}

// errno as perror() expects it, from a Boost.Filesystem error.
void setErrno(const boost::system::error_code& ec) { errno = ec.default_error_condition().value(); }

[[noreturn]] void fatalIo(const boost::system::error_code& ec, const std::string& what,
                          const fs::path& p) {
    setErrno(ec);
    fatal_ioerror((what + " " + p.string()).c_str());
}

// A name whose files stay below the prefix directory: relative, no empty,
// "." or ".." segment, no backslash, and every segment (the last one with the
// entry's suffix) short enough to be a file name.
bool staysInsideCache(const char* name, size_t length) {
    if (length == 0 || name[0] == '/') return false;
    size_t segmentStart = 0;
    for (size_t i = 0; i <= length; ++i) {
        char c = name[i];
        if (c == '\\') return false;
        if (c != '/' && c != '\0') continue;
        size_t segmentLength = i - segmentStart;
        const char* segment = name + segmentStart;
        if (segmentLength == 0) return false;
        if (segmentLength == 1 && segment[0] == '.') return false;
        if (segmentLength == 2 && segment[0] == '.' && segment[1] == '.') return false;
        size_t fileNameLength = segmentLength + (c == '\0' ? CLASS_SUFFIX_LENGTH : 0);
        if (fileNameLength > MAX_NAME_LENGTH) return false;
        segmentStart = i + 1;
    }
    return true;
}

// "<dir>/.tmp.<pid>.<sequence>": unique per process and per store, and short,
// so it fits wherever the entry's own name fits.
fs::path temporaryBeside(const fs::path& finalPath) {
    static std::atomic<unsigned long> sequence{0};
    char name[64];
    snprintf(name, sizeof name, ".tmp.%ld.%lu", static_cast<long>(QUV_GETPID()),
             sequence.fetch_add(1));
    return finalPath.parent_path() / name;
}

void renameIntoPlace(const fs::path& from, const fs::path& to, const char* what) {
    boost::system::error_code ec;
    fs::rename(from, to, ec);
    if (ec) fatalIo(ec, what, to);
}

// Owns memory from JVMTI Allocate until it is handed on.
class JvmtiBuffer {
  public:
    explicit JvmtiBuffer(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
    ~JvmtiBuffer() {
        if (mem_ != nullptr) jvmti_->Deallocate(mem_);
    }
    JvmtiBuffer(const JvmtiBuffer&) = delete;
    JvmtiBuffer& operator=(const JvmtiBuffer&) = delete;

    unsigned char** out() { return &mem_; }
    unsigned char* get() const { return mem_; }
    unsigned char* release() {
        unsigned char* mem = mem_;
        mem_ = nullptr;
        return mem;
    }

  private:
    jvmtiEnv* jvmti_;
    unsigned char* mem_ = nullptr;
};

// Reads a traced-methods file: a count and exactly that many identifiers,
// nothing more. Null for an absent, short, long or otherwise damaged file.
std::unique_ptr<int32_t[]> readTracedMethods(const fs::path& tmFile, int32_t* count) {
    std::fstream in(tmFile.c_str(), std::ios::in | std::ios::binary);
    if (!in.is_open()) return nullptr;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (!in || size < 4) return nullptr;

    const int32_t n = readInt(&in);
    if (!in || n < 0 || size != 4 + 4 * static_cast<std::streamoff>(n)) return nullptr;
    std::unique_ptr<int32_t[]> ids(new int32_t[n]);
    for (int32_t i = 0; i < n; ++i) ids[i] = readInt(&in);
    if (!in) return nullptr;
    *count = n;
    return ids;
}

// Writes a file under a temporary name, then renames it into place, so a
// reader sees either the old file or the whole new one.
template <typename Body>
void writeWhole(const char* path, const char* openFailure, const char* renameFailure, Body&& body) {
    const fs::path finalPath = nativePath(path);
    const fs::path tmp = temporaryBeside(finalPath);
    {
        std::fstream out(tmp.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
        if (!out.is_open()) fatal_ioerror(openFailure);
        body(out);
    }
    renameIntoPlace(tmp, finalPath, renameFailure);
}

}  // namespace

ClassCacheEntry makeCacheEntry(const char* className, const char* digest) {
    ClassCacheEntry entry;
    entry.usable = false;
    entry.classPath[0] = '\0';
    entry.tmPath[0] = '\0';

    const size_t length = className != nullptr ? strlen(className) : 0;
    if (propCachePath != nullptr && length < CACHE_PATH_SIZE &&
        staysInsideCache(className, length)) {
        char mangled[CACHE_PATH_SIZE];
        for (size_t i = 0; i <= length; ++i) {
            mangled[i] = className[i] == '$' ? '_' : className[i];
        }
        const int classLength = snprintf(entry.classPath, CACHE_PATH_SIZE, "%s/%s/%s.%s.class",
                                         propCachePath, classCachePrefix, mangled, digest);
        const int tmLength = snprintf(entry.tmPath, CACHE_PATH_SIZE, "%s/%s/%s.%s.tm",
                                      propCachePath, classCachePrefix, mangled, digest);
        // A cut path could name another entry's file: such a class stays out.
        entry.usable = classLength >= 0 && classLength < CACHE_PATH_SIZE && tmLength >= 0 &&
                       tmLength < CACHE_PATH_SIZE;
    }
    fflush(stdout);
    return entry;
}

CacheLookupResult lookupCachedClass(jvmtiEnv* jvmti, const ClassCacheEntry& entry,
                                    jint* newClassDataLen, unsigned char** newClassData,
                                    int32_t* count, int32_t** ids) {
    if (!entry.usable) return CACHE_MISS;

    const fs::path classFile = nativePath(entry.classPath);
    if (propVerbose > 1) {
        printf("Looking for %s\n", classFile.string().c_str());
        fflush(stdout);
    }

    boost::system::error_code ec;
    const fs::file_status status = fs::status(classFile, ec);
    if (status.type() == fs::file_not_found) {
        if (propVerbose > 1) {
            puts("Class not found in cache.");
            fflush(stdout);
        }
        return CACHE_MISS;
    }
    if (status.type() == fs::status_error) fatalIo(ec, "Checking cache class file", classFile);
    if (status.type() != fs::regular_file) {
        fatal_error("Cache class file is not a regular file: " + classFile.string());
    }

    const boost::uintmax_t size = fs::file_size(classFile, ec);
    if (ec) fatalIo(ec, "Querying the size of cache class file", classFile);
    if (size > static_cast<boost::uintmax_t>(INT32_MAX)) return CACHE_MISS;
    const jint length = static_cast<jint>(size);

    if (length == 0) {
        if (propVerbose > 1) puts("Using original");
        *count = 0;
        *ids = nullptr;
        return CACHE_UNCHANGED;
    }

    JvmtiBuffer classData(jvmti);
    {
        std::fstream in(classFile.c_str(), std::ios::in | std::ios::binary);
        if (!in.is_open()) fatal_error("Could not open class file");
        jvmtiError err = jvmti->Allocate(length, classData.out());
        if (err != JVMTI_ERROR_NONE) {
            check_jvmti_error(jvmti, err, "Allocate");
            classData.release();  // nothing was allocated
            return CACHE_MISS;
        }
        errno = 0;
        in.read(reinterpret_cast<char*>(classData.get()), length);
        if (in.gcount() != length) {
            if (errno == 0) errno = EIO;  // a short file sets no error of its own
            fatal_ioerror("EOF on read from class file");
        }
    }

    int32_t tracedCount = 0;
    std::unique_ptr<int32_t[]> traced = readTracedMethods(nativePath(entry.tmPath), &tracedCount);
    if (!traced) return CACHE_MISS;  // the server is asked again and the entry rewritten
    if (propVerbose > 1) puts("Class definition uploaded from cache.");

    *newClassDataLen = length;
    *newClassData = classData.release();
    *count = tracedCount;
    *ids = traced.release();
    return CACHE_INSTRUMENTED;
}

void cacheClass(const ClassCacheEntry& entry, const unsigned char* classData, int32_t length,
                int32_t count, const int32_t* ids) {
    if (!entry.usable) return;
    if (propVerbose > 1) printf("Caching %s\n", nativePath(entry.classPath).string().c_str());
    if (mkdirs(entry.classPath) == 0) fatal_ioerror("Error in mkdirs");

    // The traced methods first: once the class file is visible, so is its .tm.
    writeWhole(entry.tmPath, "Opening cache traced methods file for output",
               "Renaming cache traced methods file into place", [&](std::fstream& out) {
                   writeInt(&out, count);
                   for (int32_t i = 0; i < count; ++i) writeInt(&out, ids[i]);
                   out.close();
                   if (out.fail()) fatal_ioerror("Writing cached traced methods");
               });
    writeWhole(entry.classPath, "Opening cache class file for output",
               "Renaming cache class file into place", [&](std::fstream& out) {
                   out.write(reinterpret_cast<const char*>(classData), length);
                   out.close();
                   if (out.fail()) fatal_ioerror("Writing cached class");
               });
    if (propVerbose > 1) puts("Cached.");
}

void cacheEmpty(const ClassCacheEntry& entry) {
    if (!entry.usable) return;
    if (propVerbose > 1) {
        printf("Caching empty: %s\n", nativePath(entry.classPath).string().c_str());
    }
    if (mkdirs(entry.classPath) == 0) fatal_ioerror("Error in mkdirs");
    writeWhole(entry.classPath, "Opening cache class file for output",
               "Renaming cache class file into place", [](std::fstream& out) {
                   out.close();
                   if (out.fail()) fatal_ioerror("Writing cached class");
               });
    if (propVerbose > 1) puts("Cached empty.");
}

int32_t mkdirs(const char* path) {
    try {
        const fs::path parent = nativePath(path).parent_path();
        if (parent.empty()) return 1;
        boost::system::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            setErrno(ec);
            return 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}
