// The tools' command line reader: where an option's value comes from, and the
// size syntaxes quv-server and quv-cache each take.
#include "args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The words as the reader walks them: "word", or "word=value" for an
// option whose value it was asked for ("word!" when it had none).
std::string walked(const std::vector<std::string>& args, bool inlineValues) {
    quvargs::Words words(args, inlineValues);
    std::string seen, error;
    while (words.next()) {
        seen += seen.empty() ? "" : " ";
        seen += words.word();
        if (words.isOption() && words.word() != "-v") {
            std::string value;
            seen += words.value(&value, &error) ? "=" + value : "!";
        }
    }
    return error.empty() ? seen : seen + " (" + error + ")";
}

TEST(Args, ValuesBesideOrNext) {
    EXPECT_EQ(walked({"--a", "1", "x", "-v", "--b=2", "--c="}, true), "--a=1 x -v --b=2 --c=");
    EXPECT_EQ(walked({"--b=2", "y"}, false), "--b=2=y");  // one word, its value the next
    // Only "--" options carry a value beside them.
    EXPECT_EQ(walked({"-", "-x=1", "y", "--a"}, true), "- -x=1=y --a! (--a needs a value)");
}

TEST(Args, EachSizeSyntaxTakesItsOwn) {
    const quvargs::SizeSyntax server = {false, false, "KMG"};
    const quvargs::SizeSyntax cache = {true, true, "KMGTP"};
    struct Case {
        const char* text;
        bool serverTakes, cacheTakes;
        uint64_t bytes;
    };
    const Case cases[] = {
        {"512", true, true, 512},
        {"1k", true, true, 1024},
        {"256M", true, true, uint64_t(256) << 20},
        {"2g", true, true, uint64_t(2) << 30},
        {"1T", false, true, uint64_t(1) << 40},
        {"1.5M", false, true, uint64_t(3) << 19},
        {"10KB", false, true, 10240},
        {"10KiB", false, true, 10240},
        {"10B", false, true, 10},
        {"M", false, false, 0},
        {"-1", false, false, 0},
        {"99999999999999999999", false, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t bytes = 7;
        EXPECT_EQ(quvargs::parseSize(c.text, server, &bytes), c.serverTakes) << c.text;
        if (c.serverTakes) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
        bytes = 7;
        EXPECT_EQ(quvargs::parseSize(c.text, cache, &bytes), c.cacheTakes) << c.text;
        if (c.cacheTakes) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

}  // namespace
