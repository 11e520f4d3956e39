// The class files quv-server answers with (--classes) and records (--record):
// DIR/<class name>.class, with the traced-method ids of an answer in
// DIR/<class name>.ids, one integer a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quvserver {

using Bytes = std::vector<uint8_t>;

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

// Writes DIR/<name>.class, creating its directories, under a temporary name
// renamed into place, following no symbolic link below DIR (JVMs loading the same class at once
// never leave a torn file). Returns the path; throws std::runtime_error on failure or when the name
// would leave DIR.
std::string recordClass(const std::string& dir, const std::string& className, const Bytes& bytes);

// The reason two directories (both existing) may not serve as --classes and
// --record together: one is, or lies inside, the other. Empty when they do
// not overlap.
std::string overlap(const std::string& classesDir, const std::string& recordDir);

// MD5 text of the names and contents of every .class and .ids file below
// DIR (symbolic links are not followed), in name order.
std::string treeDigest(const std::string& dir);

}  // namespace quvserver
