// What quv-cache asks the file system about one file, one implementation per
// platform (file_stat_posix.cpp, file_stat_windows.cpp). Paths are UTF-8,
// with '/' or the platform's own separator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quvcache {

enum class FileType { Missing, Regular, Directory, Other };

struct FileStat {
    FileType type = FileType::Missing;
    bool link = false;  // the name is a symbolic link (type is what it leads to)
    uint64_t size = 0;
    uint64_t allocated = 0;  // what it takes on disk, in bytes (blocks, clusters)
    int64_t modified = 0;    // nanoseconds since 1970-01-01 UTC
    int64_t accessed = 0;
};

// The file's type, size and times, following a symbolic link. False (and
// type Missing) when the name does not exist or cannot be queried.
bool statFile(const std::string& path, FileStat* stat);

// Sets both times (nanoseconds since the epoch); false on failure.
bool setFileTimes(const std::string& path, int64_t accessed, int64_t modified);

// Sets the access time only, leaving the modification time as it is.
bool setAccessTime(const std::string& path, int64_t accessed);

// The path as the system takes it: on Windows UTF-16 with '\\', an
// absolute one in the "\\?\" form (past MAX_PATH), as the agent opens its
// files; elsewhere as it is.
std::filesystem::path nativePath(const std::string& path);

// The names in dir, "." and ".." left out; false when it cannot be read.
bool listNames(const std::string& dir, std::vector<std::string>* names);

// Removes a file, a link, or a directory that is empty; false (*error says
// why) when it cannot.
bool removeName(const std::string& path, std::string* error);

// The program's arguments after its name, in UTF-8 (on Windows taken from
// the wide command line: argv is in the ANSI code page; the console is then
// set to show the UTF-8 the program writes).
std::vector<std::string> programArguments(int argc, char** argv);

// The current time in nanoseconds since the epoch.
int64_t nowNanos();

constexpr int64_t NANOS_PER_SECOND = 1000000000;

}  // namespace quvcache
