// Files below a directory, reached without following any symbolic link on
// the way (one file per platform).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quvserver {

using Bytes = std::vector<uint8_t>;

// DIR/<className><suffix> for each suffix: its content, or nullopt when it
// does not exist or is not a regular file. Throws std::runtime_error when a
// directory on the way or the file itself is a symbolic link, or a read fails.
std::vector<std::optional<std::string>> readBelow(const std::string& dir,
                                                  const std::string& className,
                                                  const std::vector<std::string>& suffixes);

// Writes DIR/<className><suffix>, creating the directories on the way,
// through a temporary name in the same directory renamed into place; a link
// in the final name is replaced, never followed. Throws std::runtime_error.
void writeBelow(const std::string& dir, const std::string& className, const std::string& suffix,
                const Bytes& bytes);

// The directory of the running program.
std::string programDirectory();

}  // namespace quvserver
