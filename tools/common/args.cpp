/*
 * Walks a command line word by word and turns number texts into integers and byte counts. next()
 * moves to a word and splits off an inline value; value() then hands out that value or takes the
 * following word, so it belongs after a next() that returned true. The parsers write their result
 * on success and leave it alone otherwise.
 */
#include "args.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace quvargs {

// Keeps a reference to args, so the vector must outlive this object.
Words::Words(const std::vector<std::string>& args, bool inlineValues)
    : args_(args), inlineValues_(inlineValues) {}

bool Words::next() {
    if (next_ >= args_.size()) return false;
    word_ = args_[next_++];
    hasInlineValue_ = false;
    // The first '=' splits the word: "--a=b=c" is --a with the value "b=c".
    const size_t equals = word_.find('=');
    if (inlineValues_ && word_.rfind("--", 0) == 0 && equals != std::string::npos) {
        inlineValue_ = word_.substr(equals + 1);
        word_.resize(equals);
        hasInlineValue_ = true;
    }
    return true;
}

bool Words::value(std::string* out, std::string* error) {
    if (hasInlineValue_) {
        *out = inlineValue_;
        return true;
    }
    if (next_ >= args_.size()) {
        *error = word_ + " needs a value";
        return false;
    }
    *out = args_[next_++];
    return true;
}

bool parseInteger(const std::string& text, long long low, long long high, long long* out) {
    if (text.empty()) return false;
    // strtoll reports overflow through errno alone, and a success does not clear an older error.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

bool parseSize(const std::string& text, const SizeSyntax& syntax, uint64_t* bytes) {
    size_t digitsEnd = 0;
    while (digitsEnd < text.size() && ((text[digitsEnd] >= '0' && text[digitsEnd] <= '9') ||
                                       (syntax.fractions && text[digitsEnd] == '.'))) {
        ++digitsEnd;
    }
    const std::string number = text.substr(0, digitsEnd);
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) {
        return false;
    }
    std::string unit = text.substr(digitsEnd);
    for (char& c : unit) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    double factor = 1;
    if (!unit.empty() && !(syntax.byteSuffix && unit == "B")) {
        const size_t at = std::string(syntax.units).find(unit[0]);
        if (at == std::string::npos) return false;
        const std::string rest = unit.substr(1);
        if (!rest.empty() && !(syntax.byteSuffix && (rest == "B" || rest == "IB"))) return false;
        // "1.5M" finds M at index 1, so the factor is 1024 * 1024 and the result 1572864.
        for (size_t i = 0; i <= at; ++i) factor *= 1024;
    }
    const double value = std::strtod(number.c_str(), nullptr) * factor;
    // The bound rounds to 2^64 as a double, so what passes fits the cast.
    if (!(value >= 0) || value >= 18446744073709551615.0) return false;
    *bytes = static_cast<uint64_t>(value);
    return true;
}

}  // namespace quvargs
