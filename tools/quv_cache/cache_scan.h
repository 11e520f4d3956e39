// What a class cache root holds, read from the disk in one pass: its
// configuration directories, each with its description, its entries (the
// .class and .tm of one class version, whole or not) and whatever else lies
// there (temporary files, things that are not regular files, foreign files).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cache/description.h"
#include "file_stat.h"

namespace quvcache {

// How old a temporary file, or the first half of an entry (a .tm whose
// .class has not come yet), must be before it counts as left behind by a
// process that ended: a store takes milliseconds.
constexpr int64_t GRACE_NANOS = 5 * 60 * NANOS_PER_SECOND;

struct EntryFile {
    bool present = false;
    FileStat stat;
};

// One class version: "<package dirs>/<Simple>.<md5>" plus ".class" and ".tm".
struct Entry {
    std::string stem;  // relative to the configuration directory
    EntryFile classFile;
    EntryFile tmFile;

    bool instrumented() const { return classFile.present && classFile.stat.size > 0; }
    // Both files of an unchanged (empty) class, or of an instrumented one.
    bool whole() const { return classFile.present && (classFile.stat.size == 0 || tmFile.present); }
    uint64_t size() const;
    uint64_t allocated() const;  // what its files take on disk
    // The latest access or modification of either file.
    int64_t lastUse() const;
};

enum class OtherKind {
    Temporary,   // ".tmp.*": a store in progress, or left by a killed process
    NotRegular,  // an entry's name on a directory, FIFO, device or dead link
    Foreign,     // not a name the agent writes; never touched
};

struct OtherFile {
    std::string path;  // relative to the configuration directory (or the root)
    OtherKind kind;
    FileStat stat;
};

struct Configuration {
    std::string prefix;  // the directory's name: 32 hexadecimal digits
    std::string dir;     // root + "/" + prefix
    FileStat dirStat;
    bool hasDescription = false;
    CacheDescription description;
    std::string descriptionError;          // why there is none, or why it is bad
    std::map<std::string, Entry> entries;  // by stem
    std::vector<OtherFile> others;
    std::vector<OtherFile> directories;  // package directories, parents first (kind Foreign)
    int64_t lastUse = 0;                 // of its latest entry; 0 without entries

    uint64_t size() const;
    // What its entries take on disk, with the directories that hold them.
    uint64_t onDisk() const;
    size_t instrumentedCount() const;
};

struct CacheScan {
    std::string root;
    bool rootExists = false;
    std::vector<Configuration> configurations;  // by prefix
    std::vector<OtherFile> others;              // at the root, not configurations
};

// Whether name is "<stem>.<32 lower-case hex>.class" or ".tm" with a stem the
// agent can write; *stem and *isClass say which.
bool parseEntryFileName(const std::string& name, std::string* stem, bool* isClass);

bool isConfigurationName(const std::string& name);

// Whether reading a file in dir updates its access time (false on a mount
// with noatime, and on Windows without last-access updates): a temporary
// file made there, read once and removed. False too when dir cannot be
// written.
bool accessTimesKept(const std::string& dir);

// Reads the whole tree under root. Directories that cannot be read are
// skipped, with a line in *warnings.
CacheScan scanCache(const std::string& root, std::vector<std::string>* warnings);

}  // namespace quvcache
