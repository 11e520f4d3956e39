#include "cache/class_cache.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/hook_counts.h"
#include "base/output.h"
#include "base/settings.h"
#include "cache/description.h"
#include "platform/files.h"

namespace {

// Set by the first store of the run that failed.
std::atomic<bool> storeFailed{false};
// Clear while the configuration directory still needs its description.
std::atomic<bool> described{true};

// A whole entry is in place: its configuration directory exists, and is
// described once per run (a failure there costs the cache nothing).
void noteStored() {
    countCacheStored();
    if (!described.exchange(true)) {
        int error = 0;
        writeCurrentCacheDescription(runSettings(), &error);
    }
}

// The first failure of a run is told at every verbosity, later ones from
// verbosity 2 on. The entry is not stored; the program goes on.
void reportStoreFailure(const char* what, const std::string& path, int error) {
    countCacheStoreFailed();
    const bool first = !storeFailed.exchange(true);
    if (!first && runSettings().propVerbose < 2) return;
    agent_printf(
        "Could not write the class cache: %s: %s: %s; the program goes on without storing this "
        "class\n",
        what, files::nativeForm(path.c_str()).c_str(), strerror(error != 0 ? error : EIO));
    agent_flush();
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
// makes them and runs it once more. Failed, reported, when they cannot be made.
template <typename Create>
files::CreateStatus createMakingDirectories(const char* path, int* error, bool* reported,
                                            Create create) {
    files::CreateStatus created = create();
    if (created == files::CreateStatus::Missing) {
        if (mkdirs(path) == 0) {
            reportStoreFailure("Error in mkdirs", directoryOf(path), errno);
            *reported = true;
            return files::CreateStatus::Failed;
        }
        created = create();
        if (created == files::CreateStatus::Missing) *error = ENOENT;  // removed meanwhile
    }
    return created;
}

// Cleared once a store finds that this system or cache has no unnamed files.
std::atomic<bool> unnamedFiles{true};

enum class Placed { Yes, No, Otherwise };

// Writes one file of an entry where its name is free: into a file without a
// name, which becomes the entry's file by one link once it is whole.
// Otherwise when the name is taken (the entry is being replaced) or unnamed
// files cannot be had: the caller goes through a temporary name. A failure
// is reported.
Placed placeUnnamed(const char* path, const unsigned char* data, size_t length,
                    const StoreTexts& texts) {
    files::File file;
    int error = 0;
    bool reported = false;
    const files::CreateStatus created = createMakingDirectories(
        path, &error, &reported, [&] { return files::createUnnamedBeside(path, &file, &error); });
    if (created == files::CreateStatus::Unsupported) {
        unnamedFiles = false;
        return Placed::Otherwise;
    }
    if (created != files::CreateStatus::Created) {
        if (!reported) reportStoreFailure(texts.open, path, error);
        return Placed::No;
    }
    if (length > 0 && !files::writeAll(file, data, length, &error)) {
        reportStoreFailure(texts.write, path, error);
        return Placed::No;
    }
    switch (files::nameUnnamed(file, path, &error)) {
        case files::LinkStatus::Linked:
            return Placed::Yes;
        case files::LinkStatus::Unsupported:
            unnamedFiles = false;
            return Placed::Otherwise;
        case files::LinkStatus::Exists:
            return Placed::Otherwise;
        case files::LinkStatus::Failed:
            break;
    }
    reportStoreFailure(texts.rename, path, error);
    return Placed::No;
}

// Writes one file of an entry, whole: unnamed and then linked where it can
// (see placeUnnamed), else under a temporary name beside it, renamed into
// place. The directories are made only when the file cannot be created for
// want of them. A failure removes the temporary file, is reported, and gives
// false.
bool storeFile(const char* path, const unsigned char* data, size_t length,
               const StoreTexts& texts) {
    if (unnamedFiles.load(std::memory_order_relaxed)) {
        const Placed placed = placeUnnamed(path, data, length, texts);
        if (placed != Placed::Otherwise) return placed == Placed::Yes;
    }
    files::File file;
    std::string temp;
    int error = 0;
    bool reported = false;
    const files::CreateStatus created = createMakingDirectories(path, &error, &reported, [&] {
        return files::createTemporaryBeside(path, &file, &temp, &error);
    });
    if (created != files::CreateStatus::Created) {
        if (!reported) reportStoreFailure(texts.open, path, error);
        return false;
    }

    bool written = length == 0 || files::writeAll(file, data, length, &error);
    if (!file.close() && written) {
        error = errno;
        written = false;
    }
    if (!written) {
        files::removeFile(temp);
        reportStoreFailure(texts.write, path, error);
        return false;
    }
    if (files::renameIntoPlace(temp, path, &error) == files::RenameStatus::Failed) {
        reportStoreFailure(texts.rename, path, error);
        return false;
    }
    return true;
}

// Puts an empty class file in place. Empty, it is whole from the moment it
// exists, so where the name is free it is created there directly, exclusively:
// one create (on Linux one system call) and no rename. Where a file is there
// already it is replaced through a temporary file like any other.
bool storeEmptyClassFile(const char* path) {
    int error = 0;
    bool reported = false;
    const files::CreateStatus created = createMakingDirectories(
        path, &error, &reported, [&] { return files::createEmptyNew(path, &error); });
    if (created == files::CreateStatus::Exists)
        return storeFile(path, nullptr, 0, CLASS_FILE_TEXTS);
    if (created != files::CreateStatus::Created) {
        if (!reported) reportStoreFailure(CLASS_FILE_TEXTS.open, path, error);
        return false;
    }
    return true;
}

}  // namespace

std::optional<ClassAnswer> lookupCachedClass(ClassMemory& memory, const ClassCacheEntry& entry) {
    if (!entry.usable) return std::nullopt;
    if (runSettings().propVerbose > 1) {
        agent_printf("Looking for %s\n", files::nativeForm(entry.classPath).c_str());
        agent_flush();
    }

    files::File file;
    uint64_t size = 0;
    int error = 0;
    switch (files::openForReading(entry.classPath, &file, &size, &error)) {
        case files::OpenStatus::Opened:
            break;
        case files::OpenStatus::Missing:
        case files::OpenStatus::NotRegular:  // a store puts a whole entry in its place
        case files::OpenStatus::Directory:   // and fails where it cannot
        case files::OpenStatus::Busy:        // being replaced just now
        case files::OpenStatus::Failed:      // a symlink loop, no permission, ...
            if (runSettings().propVerbose > 1) {
                agent_puts("Class not found in cache.");
                agent_flush();
            }
            return std::nullopt;
    }
    if (!isClassFileSize(size)) return std::nullopt;
    const int32_t length = static_cast<int32_t>(size);

    if (length == 0) {
        if (runSettings().propVerbose > 1) agent_puts("Using original");
        return ClassAnswer::unchanged();
    }

    unsigned char* bytes = memory.allocate(length);
    if (bytes == nullptr) return std::nullopt;
    ClassAnswer answer = ClassAnswer::instrumented(memory, bytes, length, {});
    if (!files::readExactly(file, bytes, static_cast<size_t>(length), &error)) {
        return std::nullopt;  // a read error, or a file cut short meanwhile
    }
    file.close();

    int32_t tracedCount = 0;
    std::unique_ptr<int32_t[]> traced = readTracedMethods(entry.tmPath, &tracedCount);
    if (!traced) return std::nullopt;  // the server is asked again and the entry rewritten
    if (runSettings().propVerbose > 1) agent_puts("Class definition uploaded from cache.");
    return ClassAnswer::instrumented(
        memory, answer.releaseBytes(), length,
        std::vector<int32_t>(traced.get(), traced.get() + tracedCount));
}

namespace {

void storeInstrumented(const ClassCacheEntry& entry, const unsigned char* classData, int32_t length,
                       int32_t count, const int32_t* ids) {
    // Never found again (see isClassFileSize): not worth the disk.
    if (length < 0 || !isClassFileSize(static_cast<uint64_t>(length))) return;
    if (runSettings().propVerbose > 1)
        agent_printf("Caching %s\n", files::nativeForm(entry.classPath).c_str());

    // The traced methods first: once the class file is visible, so is its .tm.
    const size_t tmSize = tracedMethodsFileSize(count < 0 ? 0 : count);
    unsigned char small[256];
    std::unique_ptr<unsigned char[]> large;
    unsigned char* tm = small;
    if (tmSize > sizeof small) {
        large.reset(new (std::nothrow) unsigned char[tmSize]);
        if (!large) {
            reportStoreFailure(TM_FILE_TEXTS.write, entry.tmPath, ENOMEM);
            return;
        }
        tm = large.get();
    }
    encodeTracedMethods(count < 0 ? 0 : count, ids, tm);
    if (!storeFile(entry.tmPath, tm, tmSize, TM_FILE_TEXTS) ||
        !storeFile(entry.classPath, classData, length < 0 ? 0 : static_cast<size_t>(length),
                   CLASS_FILE_TEXTS)) {
        return;
    }
    noteStored();
    if (runSettings().propVerbose > 1) agent_puts("Cached.");
}

}  // namespace

void cacheEmpty(const ClassCacheEntry& entry) {
    if (!entry.usable) return;
    if (runSettings().propVerbose > 1) {
        agent_printf("Caching empty: %s\n", files::nativeForm(entry.classPath).c_str());
    }
    if (!storeEmptyClassFile(entry.classPath)) return;
    noteStored();
    if (runSettings().propVerbose > 1) agent_puts("Cached empty.");
}

void cacheClass(const ClassCacheEntry& entry, const ClassAnswer& answer) {
    if (!entry.usable) return;
    if (answer.isInstrumented()) {
        storeInstrumented(entry, answer.bytes(), answer.length(),
                          static_cast<int32_t>(answer.ids().size()), answer.ids().data());
    } else {
        cacheEmpty(entry);
    }
}

int32_t mkdirs(const char* path) {
    int error = 0;
    if (files::createParentDirectories(path, &error)) return 1;
    errno = error;
    return 0;
}

void resetCacheWarningsForTests() { storeFailed = false; }

void describeCacheOnFirstStore() { described = false; }
