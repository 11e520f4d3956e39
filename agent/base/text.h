// Bytes shown as text: one escaper for the cache description's values, the
// server's log lines, a peer's greeting and quv-cache's listings, and the
// UTF-8 decoder behind it and behind the cache's class name rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Which UTF-8 a decoder takes.
enum class Utf8Form {
    Strict,    // RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF
    Modified,  // the VM's class names: any 2 to 4 byte shape, overlong and surrogates too
};

// The length (2 to 4) of the UTF-8 sequence at p, whose lead byte is 0x80 or
// above, with its code point in *codePoint; 0 when the left bytes from p hold
// no well-formed sequence of that form.
size_t decodeUtf8(const unsigned char* p, size_t left, Utf8Form form, uint32_t* codePoint);

// What becomes of the bytes 0x80 and above.
enum class HighBytes {
    Kept,
    KeptWhenUtf8,  // kept as strict UTF-8 sequences of printable characters,
                   // every other one (C1 controls too) as \xHH
    Escaped,       // all as \xHH
};

// How a text is escaped. A backslash always becomes \\, and control bytes
// and DEL become \xHH (lower-case hex), but for the named ones.
struct EscapeStyle {
    bool quote = false;         // '"' becomes \"
    bool namedControls = true;  // \n, \r and \t by name
    HighBytes high = HighBytes::Kept;
};

std::string escapeBytes(const std::string& text, const EscapeStyle& style);

// The lines of a small text file of the agent's (key=value or one record a
// line): line(number, text) for each, without its "\n" or "\r\n", counted
// from 1; blank lines and lines starting with '#' are skipped. Stops at the
// first line for which line returns false, and returns false then.
bool forEachLine(const std::string& text, const std::function<bool(int, const std::string&)>& line);
