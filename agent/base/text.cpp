#include "base/text.h"

size_t decodeUtf8(const unsigned char* p, size_t left, Utf8Form form, uint32_t* codePoint) {
    const bool strict = form == Utf8Form::Strict;
    const unsigned char b = p[0];
    size_t n;
    uint32_t cp;
    if (b >= (strict ? 0xC2 : 0xC0) && b <= 0xDF) {
        n = 2;
        cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= (strict ? 0xF4 : 0xF7)) {
        n = 4;
        cp = b & 0x07u;
    } else {
        return 0;
    }
    if (n > left) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3Fu);
    }
    if (strict) {
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
        if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    }
    *codePoint = cp;
    return n;
}

std::string escapeBytes(const std::string& text, const EscapeStyle& style) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 && style.high != HighBytes::Escaped) {
            size_t n = 1;
            uint32_t cp = 0;
            if (style.high == HighBytes::KeptWhenUtf8) {
                n = decodeUtf8(reinterpret_cast<const unsigned char*>(text.data() + i),
                               text.size() - i, Utf8Form::Strict, &cp);
                if (cp <= 0x9F) n = 0;  // a C1 control
            }
            if (n != 0) {
                out.append(text, i, n);
                i += n;
                continue;
            }
        }
        ++i;
        if (c == '\\' || (c == '"' && style.quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (style.namedControls && (c == '\n' || c == '\r' || c == '\t')) {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool forEachLine(const std::string& text,
                 const std::function<bool(int, const std::string&)>& line) {
    size_t at = 0;
    for (int number = 1; at < text.size(); ++number) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string one = text.substr(at, end - at);
        at = end + 1;
        if (!one.empty() && one.back() == '\r') one.pop_back();
        if (one.empty() || one[0] == '#') continue;
        if (!line(number, one)) return false;
    }
    return true;
}
