// Text a client sent, made safe to print on one log line.
#pragma once

#include <string>

namespace quvserver {

// Printable ASCII stays; backslash, control characters, DEL and bytes that
// are not valid UTF-8 become \\, \n, \t, \r or \xNN;
// valid UTF-8 sequences of printable characters stay as they are.
std::string escapeText(const std::string& text);

}  // namespace quvserver
