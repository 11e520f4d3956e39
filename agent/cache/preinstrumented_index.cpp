#include "cache/preinstrumented_index.h"

#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace {

bool isMd5Text(const std::string& s) {
    if (s.size() != 32) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "1,-2,3" (or nothing) into ids.
bool parseIds(const std::string& text, std::vector<int32_t>* ids) {
    size_t at = 0;
    while (at < text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string piece = text.substr(at, comma - at);
        if (piece.empty()) return false;
        char* end = nullptr;
        errno = 0;
        const long long value = strtoll(piece.c_str(), &end, 10);
        if (*end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX ||
            piece[0] == ' ' || piece[0] == '+') {
            return false;
        }
        ids->push_back(static_cast<int32_t>(value));
        at = comma + 1;
        if (comma + 1 == text.size()) return false;  // a trailing comma
    }
    return true;
}

bool parseClassLine(const std::string& line, PreinstrumentedClass* c) {
    const size_t first = line.find(' ');
    if (first == std::string::npos) return false;
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos || second + 1 >= line.size()) return false;
    c->md5 = line.substr(0, first);
    if (!isMd5Text(c->md5)) return false;
    const std::string answer = line.substr(first + 1, second - first - 1);
    c->name = line.substr(second + 1);
    if (answer == "unchanged") {
        c->instrumented = false;
        return true;
    }
    if (answer.compare(0, 4, "ids=") != 0) return false;
    c->instrumented = true;
    return parseIds(answer.substr(4), &c->ids);
}

}  // namespace

std::string formatPreinstrumentedIndex(const PreinstrumentedIndex& index) {
    std::string text = "# quv-agent preinstrumented classes\nprefix=" + index.prefix + "\n";
    for (const auto& c : index.classes) {
        text += c.md5;
        if (c.instrumented) {
            text += " ids=";
            for (size_t i = 0; i < c.ids.size(); ++i) {
                if (i > 0) text += ',';
                text += std::to_string(c.ids[i]);
            }
        } else {
            text += " unchanged";
        }
        text += ' ';
        text += c.name;
        text += '\n';
    }
    return text;
}

bool parsePreinstrumentedIndex(const std::string& text, PreinstrumentedIndex* index,
                               std::string* error) {
    *index = PreinstrumentedIndex();
    bool hasPrefix = false;
    const bool read = forEachLine(text, [&](int number, const std::string& line) {
        if (!hasPrefix) {
            if (line.compare(0, 7, "prefix=") != 0 || !isMd5Text(line.substr(7))) {
                *error = "line " + std::to_string(number) + ": no prefix=<32 hex digits> line";
                return false;
            }
            index->prefix = line.substr(7);
            hasPrefix = true;
            return true;
        }
        PreinstrumentedClass c;
        if (!parseClassLine(line, &c)) {
            *error = "line " + std::to_string(number) + ": not \"<md5> ids=...|unchanged <name>\"";
            return false;
        }
        index->classes.push_back(std::move(c));
        return true;
    });
    if (!read) return false;
    if (!hasPrefix) {
        *error = "no prefix=<32 hex digits> line";
        return false;
    }
    return true;
}
