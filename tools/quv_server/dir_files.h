// Files below a directory, reached without following any symbolic link on
// the way (one file per platform).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quvserver {

using Bytes = std::vector<uint8_t>;

// What makes a directory the same one under any path (a bind mount, a
// link): its device and inode (volume and file index on Windows).
using DirId = std::pair<uint64_t, uint64_t>;
using DirIds = std::set<DirId>;

// The id of the directory at the path (links followed), or nullopt.
std::optional<DirId> dirIdOf(const std::string& path);

// DIR/<className><suffix> for each suffix: its content, or nullopt when it
// does not exist or is not a regular file. Throws std::runtime_error when a
// directory on the way or the file itself is a symbolic link, or a read fails.
std::vector<std::optional<std::string>> readBelow(const std::string& dir,
                                                  const std::string& className,
                                                  const std::vector<std::string>& suffixes);

// Writes DIR/<className><suffix>, creating the directories on the way,
// through a temporary name in the same directory renamed into place; a link
// in the final name is replaced, never followed. Throws std::runtime_error,
// also when a directory on the way (DIR included) is one of `forbidden`.
void writeBelow(const std::string& dir, const std::string& className, const std::string& suffix,
                const Bytes& bytes, const DirIds& forbidden = {});

// The directory of the running program.
std::string programDirectory();

}  // namespace quvserver
