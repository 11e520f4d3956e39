/*
 * Reads a cache root into a CacheScan by looking at names and file status; of the files it finds,
 * only the descriptions are opened. scanCache goes through the root, hands each configuration
 * directory to a Scanner, and then reads its description and works out its last use. The Scanner
 * sorts what it finds into entries, directories and other files, pairing the .class and .tm of one
 * class under a shared stem. Names that vanish between listing and status are passed over, since
 * other processes may be changing the cache. accessTimesKept stands apart: it tests by experiment
 * whether reads leave a trace in the file times.
 */
#include "cache_scan.h"

#include <algorithm>
#include <fstream>
#include <random>

#include "cache/cache_rules.h"
#include "cache/run_totals.h"

namespace quvcache {

namespace {

// Used for configuration names and for the digest inside entry file names alike.
constexpr size_t DIGEST_LENGTH = 32;

// The bounds are checked first, so the loop cannot run past the end. Upper-case A to F fails.
bool isLowerHex(const std::string& s, size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
    // An empty dir adds no slash, which keeps paths relative at the top of a configuration: "" and
    // "a" give "a", while "a" and "b" give "a/b".
    return dir.empty() ? name : dir + "/" + name;
}

// The names in dir, sorted; false when it cannot be read.
bool listDirectory(const std::string& dir, std::vector<std::string>* names) {
    if (!listNames(dir, names)) return false;
    // Directory order varies between file systems; sorting makes scans repeatable and puts the
    // configurations in prefix order.
    std::sort(names->begin(), names->end());
    return true;
}

// Fills one Configuration, depth first. Both pointers are borrowed and must outlive the walk. The
// hasDescription it leaves only says that a regular file of that name was seen; scanCache settles
// it by reading the file.
class Scanner {
  public:
    Scanner(Configuration* config, std::vector<std::string>* warnings)
        : config_(config), warnings_(warnings) {}

    // Walks the directory `rel` (relative to the configuration directory).
    void walk(const std::string& rel) {
        const std::string dir = join(config_->dir, rel);
        std::vector<std::string> names;
        if (!listDirectory(dir, &names)) {
            warnings_->push_back("cannot read directory " + dir);
            return;
        }
        for (const std::string& name : names) visit(rel, name);
    }

  private:
    // The order of the tests matters: each name is filed by the first that fits. A directory
    // called .tmp.x is therefore Temporary, and one with an entry's name is NotRegular, and
    // neither is walked.
    void visit(const std::string& rel, const std::string& name) {
        const std::string relPath = join(rel, name);
        FileStat st;
        if (!statFile(join(config_->dir, relPath), &st)) return;  // gone meanwhile

        if (name.rfind(".tmp.", 0) == 0) {
            config_->others.push_back({relPath, OtherKind::Temporary, st});
            return;
        }
        // Only the top level holds the description; the same name deeper down is treated like any
        // other file.
        if (rel.empty() && name == CACHE_DESCRIPTION_NAME) {
            config_->hasDescription = true;
            if (st.type != FileType::Regular) {
                config_->hasDescription = false;
                config_->descriptionError = "description is not a regular file";
            }
            return;
        }
        std::string stem;
        bool isClass = false;
        if (parseEntryFileName(name, &stem, &isClass)) {
            const std::string relStem = join(rel, stem);
            // The test takes the whole relative path with the digest, not just the file name. A
            // name that fails is not an entry and goes on to the tests below.
            if (relStem.find('$') == std::string::npos &&
                isCacheableName(relStem.data(), relStem.size())) {
                if (st.type != FileType::Regular) {
                    config_->others.push_back({relPath, OtherKind::NotRegular, st});
                    return;
                }
                // Whichever half is seen first creates the entry and the other finds it:
                // a/B.<digest>.class and a/B.<digest>.tm share the stem a/B.<digest>. Versions
                // with different digests stay separate entries.
                Entry& e = config_->entries[relStem];
                e.stem = relStem;
                EntryFile& f = isClass ? e.classFile : e.tmFile;
                f.present = true;
                f.stat = st;
                return;
            }
        }
        // A link to a directory is not followed, as it could lead out of the cache or back into it
        // without end. It is listed as Foreign instead.
        if (st.type == FileType::Directory && !st.link) {
            // Added before the descent, so parents precede children; going through the list
            // backwards meets the children first, as removing emptied directories requires.
            config_->directories.push_back({relPath, OtherKind::Foreign, st});
            walk(relPath);
            return;
        }
        config_->others.push_back({relPath, OtherKind::Foreign, st});
    }

    Configuration* config_;
    std::vector<std::string>* warnings_;
};

}  // namespace

uint64_t Entry::size() const {
    return (classFile.present ? classFile.stat.size : 0) + (tmFile.present ? tmFile.stat.size : 0);
}

// Takes the latest of up to four times. Where reads are not recorded, the modification time can
// win, and last use then means time written. With neither file present the result is 0.
int64_t Entry::lastUse() const {
    int64_t last = 0;
    for (const EntryFile* f : {&classFile, &tmFile}) {
        if (f->present) last = std::max({last, f->stat.accessed, f->stat.modified});
    }
    return last;
}

uint64_t Entry::allocated() const {
    return (classFile.present ? classFile.stat.allocated : 0) +
           (tmFile.present ? tmFile.stat.allocated : 0);
}

uint64_t Configuration::size() const {
    uint64_t total = 0;
    for (const auto& [stem, e] : entries) total += e.size();
    return total;
}

// Counts the configuration's own directory, the package directories and the entries. The
// description and whatever is in others are left out, so this can be less than the whole tree
// takes.
uint64_t Configuration::onDisk() const {
    uint64_t total = dirStat.allocated;
    for (const auto& [stem, e] : entries) total += e.allocated();
    for (const OtherFile& d : directories) total += d.stat.allocated;
    return total;
}

size_t Configuration::instrumentedCount() const {
    return static_cast<size_t>(std::count_if(
        entries.begin(), entries.end(), [](const auto& kv) { return kv.second.instrumented(); }));
}

bool parseEntryFileName(const std::string& name, std::string* stem, bool* isClass) {
    size_t suffix;
    if (endsWith(name, ".class")) {
        suffix = 6;
        *isClass = true;
    } else if (endsWith(name, ".tm")) {
        suffix = 3;
        *isClass = false;
    } else {
        return false;
    }
    // "<stem>.<digest><suffix>" with a stem of one character at least.
    if (name.size() < suffix + DIGEST_LENGTH + 2) return false;
    // The stem keeps its digest. "B." plus 32 digits plus ".tm" has 37 characters, so digestAt is
    // 2, the dot is at 1, and the stem is the first 34.
    const size_t digestAt = name.size() - suffix - DIGEST_LENGTH;
    if (name[digestAt - 1] != '.' || !isLowerHex(name, digestAt, DIGEST_LENGTH)) return false;
    *stem = name.substr(0, name.size() - suffix);
    return true;
}

bool isConfigurationName(const std::string& name) {
    return name.size() == DIGEST_LENGTH && isLowerHex(name, 0, DIGEST_LENGTH);
}

CacheScan scanCache(const std::string& root, std::vector<std::string>* warnings) {
    CacheScan scan;
    scan.root = root;
    FileStat rootStat;
    // A missing root, or one that is not a directory, gives an empty scan without a warning;
    // callers tell it from an empty cache by rootExists.
    scan.rootExists = statFile(root, &rootStat) && rootStat.type == FileType::Directory;
    if (!scan.rootExists) return scan;

    std::vector<std::string> names;
    if (!listDirectory(root, &names)) {
        warnings->push_back("cannot read directory " + root);
        return scan;
    }
    for (const std::string& name : names) {
        FileStat st;
        if (!statFile(join(root, name), &st)) continue;
        // The run totals belong at the root and are not reported as foreign, unless something
        // other than a regular file has their name.
        if (name == RUN_TOTALS_NAME && st.type == FileType::Regular) continue;
        if (!isConfigurationName(name) || st.type != FileType::Directory || st.link) {
            scan.others.push_back(
                {name, name.rfind(".tmp.", 0) == 0 ? OtherKind::Temporary : OtherKind::Foreign,
                 st});
            continue;
        }
        Configuration config;
        config.prefix = name;
        config.dir = join(root, name);
        config.dirStat = st;
        Scanner(&config, warnings).walk("");
        // Reading turns "seen" into "usable": on failure the flag is cleared and the reader's
        // message kept. An error set by the Scanner is not overwritten by "no description".
        if (config.hasDescription) {
            std::string error;
            config.hasDescription =
                readCacheDescription(config.dir.c_str(), &config.description, &error);
            if (!config.hasDescription) config.descriptionError = error;
        } else if (config.descriptionError.empty()) {
            config.descriptionError = "no description";
        }
        for (const auto& [stem, e] : config.entries) {
            // A .tm without its .class does not count as use, so a configuration holding only such
            // halves keeps 0.
            if (e.classFile.present) config.lastUse = std::max(config.lastUse, e.lastUse());
        }
        scan.configurations.push_back(std::move(config));
    }
    return scan;
}

}  // namespace quvcache

namespace quvcache {

bool accessTimesKept(const std::string& dir) {
    std::random_device random;
    static const char HEX[] = "0123456789abcdef";
    std::string name = ".tmp.";
    // With the .tmp. prefix, a probe left behind by a killed process is classed as Temporary by a
    // later scan.
    for (int i = 0; i < 32; ++i) name += HEX[random() % 16];
    const std::string path = join(dir, name);
    {
        // The block closes the file before its times are set; a write flushed afterwards would
        // change them again.
        std::ofstream out(nativePath(path), std::ios::binary);
        if (!(out << "probe")) return false;
    }
    // Read long after it was written: even a relatime mount notes this read.
    const int64_t now = nowNanos();
    // Access is set two days back and modification one day back. A relatime mount updates an
    // access time that is older than the modification or more than a day old, and both hold here.
    const int64_t readBefore = now - 2 * 86400 * NANOS_PER_SECOND;
    bool kept = false;
    if (setFileTimes(path, readBefore, now - 86400 * NANOS_PER_SECOND)) {
        char c = 0;
        std::ifstream(nativePath(path), std::ios::binary).read(&c, 1);
        FileStat st;
        // The second of margin keeps a file system that rounds times from passing for a recorded
        // read. If the times could not be set, kept stays false and the probe is still removed
        // below.
        kept = statFile(path, &st) && st.accessed > readBefore + NANOS_PER_SECOND;
    }
    std::string error;
    removeName(path, &error);
    return kept;
}

}  // namespace quvcache
