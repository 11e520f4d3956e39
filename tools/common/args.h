// The tools' command lines: the words walked one by one, an option's value
// beside it or in the next word, integers in a range and sizes with units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quvargs {

// Walks a command line's words. With inline values, "--name=value" is the
// option --name with its value beside it; without, it is one word.
class Words {
  public:
    Words(const std::vector<std::string>& args, bool inlineValues);

    // On to the next word; false past the last one.
    bool next();
    // The word, or the "--name" of "--name=value".
    const std::string& word() const { return word_; }
    // "-x", "--name": a dash and more.
    bool isOption() const { return word_.size() > 1 && word_[0] == '-'; }
    // The option's value: the one beside it, else the next word (taken). With
    // neither, false and "NAME needs a value" in *error.
    bool value(std::string* out, std::string* error);

  private:
    const std::vector<std::string>& args_;
    const bool inlineValues_;
    size_t next_ = 0;
    std::string word_;
    std::string inlineValue_;
    bool hasInlineValue_ = false;
};

// A whole decimal integer within [low, high].
bool parseInteger(const std::string& text, long long low, long long high, long long* out);

// The sizes a tool takes: a number, then one of the unit letters (either
// case; powers of 1024), or none for bytes.
struct SizeSyntax {
    bool fractions;     // "1.5M"
    bool byteSuffix;    // "10B", "10KB", "10KiB"
    const char* units;  // the unit letters from K up, "KMG" for example
};
bool parseSize(const std::string& text, const SizeSyntax& syntax, uint64_t* bytes);

}  // namespace quvargs
