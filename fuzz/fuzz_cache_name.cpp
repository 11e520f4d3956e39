// Fuzzes the cache-name rule: makeCacheEntry on arbitrary class names. An
// usable entry's two paths must lie below the prefix directory under the
// root, differ only in their suffix, hold the name with '$' made '_', and
// have no segment that is empty, "." or "..", nor a character that some
// platform refuses in a file name.
//
// Input: the class name (up to the first NUL).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/settings.h"
#include "cache/cache_rules.h"

namespace {

const char ROOT[] = "/cache/root";
const char PREFIX[] = "0123456789abcdef0123456789abcdef";
const char DIGEST[] = "d41d8cd98f00b204e9800998ecf8427e";

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    startSettings().propCachePath = const_cast<char*>(ROOT);
    startSettings().classCachePrefix = const_cast<char*>(PREFIX);
    startSettings().propVerbose = 0;
    const std::string name(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));

    const ClassCacheEntry entry = makeCacheEntry(runSettings(), name.c_str(), DIGEST);
    check(isCacheableName(name.data(), name.size()) || !entry.usable);
    if (!entry.usable) return 0;

    const std::string classPath = entry.classPath;
    const std::string tmPath = entry.tmPath;
    const std::string head = std::string(ROOT) + "/" + PREFIX + "/";
    const std::string classTail = std::string(".") + DIGEST + ".class";
    const std::string tmTail = std::string(".") + DIGEST + ".tm";
    check(classPath.size() < CACHE_PATH_SIZE && tmPath.size() < CACHE_PATH_SIZE);
    check(classPath.compare(0, head.size(), head) == 0);
    check(classPath.size() == head.size() + name.size() + classTail.size());
    check(classPath.compare(classPath.size() - classTail.size(), classTail.size(), classTail) == 0);
    const std::string stem = classPath.substr(head.size(), name.size());
    check(tmPath == head + stem + tmTail);

    for (size_t i = 0; i < name.size(); ++i) {
        check(stem[i] == (name[i] == '$' ? '_' : name[i]));
    }
    size_t start = 0;
    for (size_t i = 0; i <= stem.size(); ++i) {
        if (i < stem.size() && stem[i] != '/') {
            const unsigned char c = static_cast<unsigned char>(stem[i]);
            check(c >= 0x20 && strchr("\\:<>\"|?*", c) == nullptr);
            continue;
        }
        const std::string segment = stem.substr(start, i - start);
        check(!segment.empty() && segment != "." && segment != "..");
        start = i + 1;
    }
    return 0;
}
