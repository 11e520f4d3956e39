// Fuzzes the cache's reader: the input becomes the two files of one entry
// (or something else in their place) in a scratch directory, and the entry is
// looked up through lookupCachedClass with the fake JVMTI. A hit must give
// back exactly the files' contents; nothing may crash, leak or wait. Fatal exits (a file that
// cannot be read) are caught, not crashes.
//
// Input: one byte of layout, two bytes (big-endian) of .class length, the
// .class bytes, then the .tm bytes.
//   layout bit 0: write the .class file      bit 1: write the .tm file
//   layout bit 2: a directory as the .tm      bit 3: a FIFO as the .tm
//   layout bit 4: a FIFO as the .class
#include <jvmti.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#define QUV_FAKE_JVMTI_NO_GTEST
#include "base/fatal.h"
#include "base/settings.h"
#include "cache/class_cache.h"
#include "fake_jvmti.h"
#include "java/vm_class_memory.h"

namespace {

const char PREFIX[] = "0123456789abcdef0123456789abcdef";
const char DIGEST[] = "d41d8cd98f00b204e9800998ecf8427e";

struct FatalExit : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void throwFatal(const std::string& message) { throw FatalExit(message); }

// The unit tests' fake: it counts the blocks handed out, so a lookup that
// leaks one is caught.
FakeJvmti& fakeJvmti() {
    static FakeJvmti& fake = *new FakeJvmti();
    return fake;
}

// A plain array: nothing of it is destroyed before the exit handler runs.
char scratch[] = "/tmp/quv-fuzz-cache-XXXXXX";

const char* scratchRoot() {
    static const bool made = [] {
        if (mkdtemp(scratch) == nullptr) abort();
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch, ec);
        });
        return true;
    }();
    (void)made;
    return scratch;
}

void removeAny(const char* path) {
    if (unlink(path) != 0) rmdir(path);
}

void writeFile(const char* path, const uint8_t* data, size_t n) {
    FILE* f = fopen(path, "wb");
    if (f == nullptr) abort();
    if (n > 0 && fwrite(data, 1, n, f) != n) abort();
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    setFatalHookForTests(&throwFatal);
    startSettings().propVerbose = 0;
    startSettings().propCachePath = const_cast<char*>(scratchRoot());
    startSettings().classCachePrefix = const_cast<char*>(PREFIX);

    const uint8_t layout = data[0];
    size_t classLength = (size_t{data[1]} << 8) | data[2];
    data += 3;
    size -= 3;
    if (classLength > size) classLength = size;
    const uint8_t* tm = data + classLength;
    const size_t tmLength = size - classLength;

    const ClassCacheEntry entry = makeCacheEntry(runSettings(), "f/Fuzz$1", DIGEST);
    if (!entry.usable || mkdirs(entry.classPath) != 1) abort();
    removeAny(entry.classPath);
    removeAny(entry.tmPath);
    if (layout & 0x10) {
        mkfifo(entry.classPath, 0600);
    } else if (layout & 0x01) {
        writeFile(entry.classPath, data, classLength);
    }
    if (layout & 0x04) {
        mkdir(entry.tmPath, 0700);
    } else if (layout & 0x08) {
        mkfifo(entry.tmPath, 0600);
    } else if (layout & 0x02) {
        writeFile(entry.tmPath, tm, tmLength);
    }

    try {
        // The answer goes before the leak check below: its bytes are given back then.
        VmClassMemory memory(fakeJvmti().env());
        const std::optional<ClassAnswer> r = lookupCachedClass(memory, entry);
        if (r && r->isInstrumented()) {
            // Exactly the files' contents.
            if (!(layout & 0x01) || (layout & 0x10) || classLength == 0) abort();
            if (r->length() != static_cast<int32_t>(classLength)) abort();
            if (memcmp(r->bytes(), data, classLength) != 0) abort();
            if (tmLength != 4 + 4 * r->ids().size()) abort();
            for (size_t i = 0; i < r->ids().size(); ++i) {
                const uint8_t* p = tm + 4 + 4 * i;
                const int32_t id = static_cast<int32_t>(
                    (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]);
                if (r->ids()[i] != id) abort();
            }
        } else if (r) {
            if (!r->ids().empty() || r->bytes() != nullptr) abort();
            if (!(layout & 0x01) || classLength != 0) abort();
        }
    } catch (const FatalExit&) {
        // A fatal exit the agent would make: not a crash.
    }
    if (fakeJvmti().outstanding() != 0) abort();  // a block of VM memory left behind
    return 0;
}
