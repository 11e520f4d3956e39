// Client text on the server's log: one line, no terminal control, the bytes
// still readable.
#include "log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogText, ClientTextIsEscaped) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain/Name$1", "plain/Name$1"},
        {"two\nlines\r\tx", "two\\nlines\\r\\tx"},
        {"\x1b[31mred\x1b]0;t\x07", "\\x1b[31mred\\x1b]0;t\\x07"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"back\\slash", "back\\\\slash"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad \xff\xc3(\xe2\x82", "bad \\xff\\xc3(\\xe2\\x82"},
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80",
         "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
        {"C1 control \xc2\x9b", "C1 control \\xc2\\x9b"},  // CSI in UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(quvserver::escapeText(c.text), c.shown) << c.shown;
}

}  // namespace
