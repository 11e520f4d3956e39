/*
 * Walks the text once, copying printable ASCII and accepted UTF-8 sequences and writing an escape
 * for each other byte, so that the result holds no line break or control character.
 */
#include "log_text.h"

#include <cstdint>

namespace quvserver {

namespace {

// Length of the valid UTF-8 sequence at s[i] (2 to 4 bytes), or 0. C1
// controls (U+0080..U+009F) count as invalid here, so that they are escaped.
size_t utf8Length(const std::string& s, size_t i) {
    auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b = at(i);
    size_t n;
    uint32_t cp;
    // C0 and C1 could only begin overlong two-byte forms, so they are refused here with stray
    // continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (at(i + k) & 0x3F);
    }
    // Refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    // C2 85 decodes to 0x85, so it is printed as \xc2\x85.
    if (cp <= 0x9F) return 0;
    return n;
}

}  // namespace

std::string escapeText(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint8_t b = static_cast<uint8_t>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            // Doubled, so that a backslash the client sent cannot be taken for an escape.
            if (b == '\\') out += '\\';
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (b >= 0x80) {
            // On failure only this byte is escaped and the next is judged afresh: C3 followed by A
            // gives \xc3A.
            if (size_t n = utf8Length(text, i)) {
                out.append(text, i, n);
                i += n;
                continue;
            }
        }
        switch (b) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\x";
                out += digits[b >> 4];
                out += digits[b & 0xF];
        }
        ++i;
    }
    return out;
}

}  // namespace quvserver
