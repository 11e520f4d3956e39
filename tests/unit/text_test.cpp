// The one escaper in its four styles, and the UTF-8 decoder in both forms.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One text goes through escapeBytes in four styles, with an expected result for each, so a change
// meant for one style shows when it also alters another.
TEST(Text, EachStyleEscapesItsOwnBytes) {
    EscapeStyle stored;  // the cache description's values
    EscapeStyle log;     // the server's log
    log.high = HighBytes::KeptWhenUtf8;
    EscapeStyle peer;  // a peer's greeting
    peer.quote = true;
    peer.high = HighBytes::Escaped;
    EscapeStyle listed;  // quv-cache's quoted values
    listed.quote = true;
    listed.namedControls = false;

    struct Case {
        std::string text;
        std::string stored, log, peer, listed;
    };
    // The high bytes tell the styles apart. FF and a lone C3 belong to no valid sequence, so the
    // log escapes both, while the stored and listed values keep them. C2 9B is well-formed UTF-8
    // but encodes a control character, so the log escapes it too.
    const Case cases[] = {
        {"plain/Name$1 x", "plain/Name$1 x", "plain/Name$1 x", "plain/Name$1 x", "plain/Name$1 x"},
        {"a\\b\"c", "a\\\\b\"c", "a\\\\b\"c", "a\\\\b\\\"c", "a\\\\b\\\"c"},
        {"\n\r\t", "\\n\\r\\t", "\\n\\r\\t", "\\n\\r\\t", "\\x0a\\x0d\\x09"},
        {std::string("\0\x1b\x7f", 3), "\\x00\\x1b\\x7f", "\\x00\\x1b\\x7f", "\\x00\\x1b\\x7f",
         "\\x00\\x1b\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", "caf\\xc3\\xa9", "caf\xc3\xa9"},
        {"\xff\xc3(", "\xff\xc3(", "\\xff\\xc3(", "\\xff\\xc3(", "\xff\xc3("},
        {"\xc2\x9b", "\xc2\x9b", "\\xc2\\x9b", "\\xc2\\x9b", "\xc2\x9b"},  // C1 CSI
        {"\xf0\x9f\x98", "\xf0\x9f\x98", "\\xf0\\x9f\\x98", "\\xf0\\x9f\\x98", "\xf0\x9f\x98"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeBytes(c.text, stored), c.stored) << c.stored;
        EXPECT_EQ(escapeBytes(c.text, log), c.log) << c.log;
        EXPECT_EQ(escapeBytes(c.text, peer), c.peer) << c.peer;
        EXPECT_EQ(escapeBytes(c.text, listed), c.listed) << c.listed;
    }
}

TEST(Text, Utf8FormsDifferWhereTheVmIsLenient) {
    struct Case {
        const char* bytes;
        size_t strict, modified;  // the lengths each form finds
        uint32_t codePoint;       // when either finds one
    };
    // The modified lengths come with the code point the plain bit arithmetic gives: ED A0 BD is
    // 0xD000 + 0x800 + 0x3D = 0xD83D, and E0 80 AF is 0x2F.
    const Case cases[] = {
        {"\xc3\xa9", 2, 2, 0xE9},
        {"\xe2\x82\xac", 3, 3, 0x20AC},
        {"\xf0\x9f\x98\x80", 4, 4, 0x1F600},
        {"\xf4\x8f\xbf\xbf", 4, 4, 0x10FFFF},
        {"\xc0\x80", 0, 2, 0},                 // the VM's NUL, overlong
        {"\xe0\x80\xaf", 0, 3, 0x2F},          // overlong
        {"\xf0\x80\x80\xaf", 0, 4, 0x2F},      // overlong
        {"\xed\xa0\xbd", 0, 3, 0xD83D},        // a surrogate
        {"\xf4\x90\x80\x80", 0, 4, 0x110000},  // past U+10FFFF
        {"\xf8\x80\x80\x80", 0, 0, 0},
        {"\x80", 0, 0, 0},
        {"\xe2\x82", 0, 0, 0},  // cut short
        {"\xe2(\xac", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.bytes);
        // No case holds a zero byte, so the length up to the terminator is the whole input.
        const size_t left = std::char_traits<char>::length(c.bytes);
        // No case expects 7, so a decoder that returns a length without storing the code point
        // fails. It is set again below so that the strict result cannot stand in for the modified
        // one.
        uint32_t cp = 7;
        EXPECT_EQ(decodeUtf8(p, left, Utf8Form::Strict, &cp), c.strict) << c.bytes;
        if (c.strict != 0) {
            EXPECT_EQ(cp, c.codePoint) << c.bytes;
        }
        cp = 7;
        EXPECT_EQ(decodeUtf8(p, left, Utf8Form::Modified, &cp), c.modified) << c.bytes;
        if (c.modified != 0) {
            EXPECT_EQ(cp, c.codePoint) << c.bytes;
        }
    }
}

}  // namespace
