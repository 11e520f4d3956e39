#include "instr/cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/output.h"
#include "base/settings.h"
#include "platform/files.h"
#include "vm/errors.h"
#include "vm/jvmti_buffer.h"

namespace {

// "<text>: <native path>", then the reason, and the agent ends.
[[noreturn]] void fatalAbout(const char* text, const std::string& path, int error) {
    errno = error != 0 ? error : EIO;
    fatal_ioerror((std::string(text) + ": " + files::nativeForm(path.c_str())).c_str());
}

std::string directoryOf(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash == nullptr ? std::string(".") : std::string(path, slash);
}

// Reads a whole traced-methods file: a count and exactly that many
// identifiers. Null for a file that is absent, not a regular file, damaged
// or unreadable: the entry is then a miss and is written anew.
std::unique_ptr<int32_t[]> readTracedMethods(const char* path, int32_t* count) {
    files::File file;
    uint64_t size = 0;
    int error = 0;
    if (files::openForReading(path, &file, &size, &error) != files::OpenStatus::Opened ||
        !isTracedMethodsFileSize(size)) {
        return nullptr;
    }
    // The file is read into the array that will hold the identifiers, which
    // are decoded in place: one element more than the count, for the count.
    const size_t words = static_cast<size_t>(size / 4);
    std::unique_ptr<int32_t[]> ids(new (std::nothrow) int32_t[words]);
    if (!ids || !files::readExactly(file, ids.get(), static_cast<size_t>(size), &error)) {
        return nullptr;
    }
    if (!decodeTracedMethods(reinterpret_cast<const unsigned char*>(ids.get()),
                             static_cast<size_t>(size), count, ids.get())) {
        return nullptr;
    }
    return ids;
}

struct StoreTexts {
    const char* open;
    const char* write;
    const char* rename;
};

const StoreTexts CLASS_FILE_TEXTS = {"Opening cache class file for output", "Writing cached class",
                                     "Renaming cache class file into place"};
const StoreTexts TM_FILE_TEXTS = {"Opening cache traced methods file for output",
                                  "Writing cached traced methods",
                                  "Renaming cache traced methods file into place"};

// Runs create, and when it fails for want of the directories above path,
// makes them and runs it once more.
template <typename Create>
files::CreateStatus createMakingDirectories(const char* path, int* error, Create create) {
    files::CreateStatus created = create();
    if (created == files::CreateStatus::Missing) {
        if (mkdirs(path) == 0) fatalAbout("Error in mkdirs", directoryOf(path), errno);
        created = create();
        if (created == files::CreateStatus::Missing) *error = ENOENT;  // removed meanwhile
    }
    return created;
}

// Writes one file of an entry under a temporary name beside it and renames
// it into place. The directories are made only when the temporary file
// cannot be created for want of them. Any failure removes the temporary file
// and ends the agent.
void storeFile(const char* path, const unsigned char* data, size_t length,
               const StoreTexts& texts) {
    files::File file;
    std::string temp;
    int error = 0;
    const files::CreateStatus created = createMakingDirectories(
        path, &error, [&] { return files::createTemporaryBeside(path, &file, &temp, &error); });
    if (created != files::CreateStatus::Created) fatalAbout(texts.open, path, error);

    bool written = length == 0 || files::writeAll(file, data, length, &error);
    if (!file.close() && written) {
        error = errno;
        written = false;
    }
    if (!written) {
        files::removeFile(temp);
        fatalAbout(texts.write, path, error);
    }
    if (files::renameIntoPlace(temp, path, &error) == files::RenameStatus::Failed) {
        fatalAbout(texts.rename, path, error);
    }
}

// Puts an empty class file in place. Empty, it is whole from the moment it
// exists, so where the name is free it is created there directly, exclusively:
// one create and no rename. Where a file is there already it is replaced
// through a temporary file like any other.
void storeEmptyClassFile(const char* path) {
    files::File file;
    int error = 0;
    const files::CreateStatus created = createMakingDirectories(
        path, &error, [&] { return files::createNew(path, &file, &error); });
    if (created == files::CreateStatus::Exists) {
        storeFile(path, nullptr, 0, CLASS_FILE_TEXTS);
        return;
    }
    if (created != files::CreateStatus::Created) fatalAbout(CLASS_FILE_TEXTS.open, path, error);
    // Left in place when its close fails: empty, it is a whole entry all the
    // same, and by now another store may have put its own in its place.
    if (!file.close()) fatalAbout(CLASS_FILE_TEXTS.write, path, errno);
}

}  // namespace

CacheLookupResult lookupCachedClass(jvmtiEnv* jvmti, const ClassCacheEntry& entry,
                                    jint* newClassDataLen, unsigned char** newClassData,
                                    int32_t* count, int32_t** ids) {
    if (!entry.usable) return CACHE_MISS;
    if (propVerbose > 1) {
        agent_printf("Looking for %s\n", files::nativeForm(entry.classPath).c_str());
        fflush(stdout);
    }

    files::File file;
    uint64_t size = 0;
    int error = 0;
    switch (files::openForReading(entry.classPath, &file, &size, &error)) {
        case files::OpenStatus::Opened:
            break;
        case files::OpenStatus::Missing:
        case files::OpenStatus::NotRegular:  // a store puts a whole entry in its place
        case files::OpenStatus::Busy:        // being replaced just now
            if (propVerbose > 1) {
                agent_puts("Class not found in cache.");
                fflush(stdout);
            }
            return CACHE_MISS;
        case files::OpenStatus::Directory:
            fatal_error("Cache class file is not a regular file: " +
                        files::nativeForm(entry.classPath));
        case files::OpenStatus::Failed:
            fatal_error("Could not open class file " + files::nativeForm(entry.classPath) + ": " +
                        strerror(error));
    }
    if (size > static_cast<uint64_t>(INT32_MAX)) return CACHE_MISS;
    const jint length = static_cast<jint>(size);

    if (length == 0) {
        if (propVerbose > 1) agent_puts("Using original");
        *count = 0;
        *ids = nullptr;
        return CACHE_UNCHANGED;
    }

    JvmtiBuffer<> classData(jvmti);
    const jvmtiError err = jvmti->Allocate(length, classData.out());
    if (err != JVMTI_ERROR_NONE) {
        check_jvmti_error(jvmti, err, "Allocate");
        classData.release();  // nothing was allocated
        return CACHE_MISS;
    }
    if (!files::readExactly(file, classData.get(), static_cast<size_t>(length), &error)) {
        fatalAbout("EOF on read from class file", entry.classPath, error);
    }
    file.close();

    int32_t tracedCount = 0;
    std::unique_ptr<int32_t[]> traced = readTracedMethods(entry.tmPath, &tracedCount);
    if (!traced) return CACHE_MISS;  // the server is asked again and the entry rewritten
    if (propVerbose > 1) agent_puts("Class definition uploaded from cache.");

    *newClassDataLen = length;
    *newClassData = classData.release();
    *count = tracedCount;
    *ids = traced.release();
    return CACHE_INSTRUMENTED;
}

void cacheClass(const ClassCacheEntry& entry, const unsigned char* classData, int32_t length,
                int32_t count, const int32_t* ids) {
    if (!entry.usable) return;
    if (propVerbose > 1) agent_printf("Caching %s\n", files::nativeForm(entry.classPath).c_str());

    // The traced methods first: once the class file is visible, so is its .tm.
    const size_t tmSize = tracedMethodsFileSize(count < 0 ? 0 : count);
    unsigned char small[256];
    std::unique_ptr<unsigned char[]> large;
    unsigned char* tm = small;
    if (tmSize > sizeof small) {
        large.reset(new unsigned char[tmSize]);
        tm = large.get();
    }
    encodeTracedMethods(count < 0 ? 0 : count, ids, tm);
    storeFile(entry.tmPath, tm, tmSize, TM_FILE_TEXTS);
    storeFile(entry.classPath, classData, length < 0 ? 0 : static_cast<size_t>(length),
              CLASS_FILE_TEXTS);
    if (propVerbose > 1) agent_puts("Cached.");
}

void cacheEmpty(const ClassCacheEntry& entry) {
    if (!entry.usable) return;
    if (propVerbose > 1) {
        agent_printf("Caching empty: %s\n", files::nativeForm(entry.classPath).c_str());
    }
    storeEmptyClassFile(entry.classPath);
    if (propVerbose > 1) agent_puts("Cached empty.");
}

int32_t mkdirs(const char* path) {
    int error = 0;
    if (files::createParentDirectories(path, &error)) return 1;
    errno = error;
    return 0;
}
