// The class files quv-server answers with (--classes) and records (--record):
// DIR/<class name>.class, with the traced-method ids of an answer in
// DIR/<class name>.ids, one integer a line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dir_files.h"

namespace quvserver {

// True when DIR/<name>.class stays inside DIR: a relative name with no
// empty, "." or ".." segment, no backslash and no NUL byte.
bool staysInside(const std::string& className);

struct ClassAnswer {
    std::string path;  // the .class file answered with
    Bytes classBytes;
    std::vector<int32_t> ids;
};

// The answer for the class from DIR, or nullopt when DIR has no
// <name>.class. No symbolic link below DIR is followed: a class file or a
// directory on its way that is a link counts as an error. Throws std::runtime_error when the name
// would leave DIR or a file exists but cannot be used: unreadable, an empty or oversized class
// file, an .ids line that is not a 32-bit integer.
std::optional<ClassAnswer> findClass(const std::string& dir, const std::string& className);

// The ids of an .ids file's text; throws std::runtime_error naming the bad line.
std::vector<int32_t> parseIds(const std::string& text);

// The most directory levels a recorded class name may have.
constexpr size_t kMaxRecordDepth = 64;

// Writes DIR/<name>.class, creating its directories, under a temporary name
// renamed into place, following no symbolic link below DIR (JVMs loading the same class at once
// never leave a torn file). Returns the path; throws std::runtime_error on failure, when the name
// would leave DIR, holds control characters or has more than kMaxRecordDepth levels, or when a
// directory on the way is one of `forbidden` (those of --classes).
std::string recordClass(const std::string& dir, const std::string& className, const Bytes& bytes,
                        const DirIds& forbidden = {});

// Every answer of a --classes directory, read at once: quv-server serves
// this snapshot, so that its answers and the database id derived from them
// always agree, whatever happens to the directory meanwhile.
struct ClassTree {
    std::map<std::string, ClassAnswer> classes;  // by class name
    std::vector<std::string> skipped;            // files not served, each with the reason
    DirIds directories;                          // the root and every directory below it
    std::string digest;  // MD5 text of every name, class file and id, in name order
};

// Reads DIR's .class files (and their .ids) without following a symbolic
// link; a file that cannot be used is skipped with its reason. Throws
// std::runtime_error when DIR cannot be read.
ClassTree loadTree(const std::string& dir);

// The reason --classes (whose directories are given) and --record may not
// go together: the record directory is one of the classes tree's
// directories or lies below one, or the classes directory lies below the
// record directory, under any path (bind mounts and links included: the
// directories are compared by device and inode, up to the root). Empty when
// they do not overlap.
std::string overlap(const std::string& classesDir, const DirIds& classesDirs,
                    const std::string& recordDir);

}  // namespace quvserver
