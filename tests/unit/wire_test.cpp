/*
 * Pins the byte format of the stream helpers by running them on in-memory streams. Numbers go
 * through tables of function pointers, with one helper capturing what a writer produces and
 * another turning given bytes into a stream for a reader. Strings are checked for round trips,
 * truncated input, an embedded NUL and the length limit. The array that readUTF returns belongs to
 * the caller, who frees it with delete[].
 */
#include "link/wire.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

std::stringstream streamOf(const std::string& bytes) {
    return std::stringstream(bytes, std::ios::in | std::ios::out | std::ios::binary);
}

std::string written(void (*write)(std::iostream*, int), int value) {
    std::stringstream s(std::ios::in | std::ios::out | std::ios::binary);
    write(&s, value);
    return s.str();
}

TEST(Wire, WritesBigEndianLowBits) {
    // Higher bits are dropped: 0x1FF written as a byte gives FF, and 0x12345 written as a short
    // gives 23 45.
    struct Case {
        void (*write)(std::iostream*, int);
        int value;
        std::string bytes;
    } cases[] = {
        {writeByte, 0x1FF, "\xFF"},
        {writeByte, -1, "\xFF"},
        {writeShort, 0x12345, std::string("\x23\x45", 2)},
        {writeShort, -2, "\xFF\xFE"},
        {writeInt, 0x03A71BE0, "\x03\xA7\x1B\xE0"},
        {writeInt, -2, "\xFF\xFF\xFF\xFE"},
        {writeInt, 0, std::string(4, '\0')},
    };
    for (const Case& c : cases) EXPECT_EQ(written(c.write, c.value), c.bytes) << c.value;
}

TEST(Wire, ReadsUnsignedShortsAndSignedInts) {
    // Values with a zero byte need an explicit length, because a string built from a plain literal
    // ends at its first NUL.
    struct Case {
        int (*read)(std::iostream*);
        std::string bytes;
        int value;
    } cases[] = {
        {readByte, "\x80", 128},
        {readByte, "\xFF", 255},
        {readShort, std::string("\x80\x00", 2), 32768},
        {readShort, "\xFF\xFF", 65535},
        {readInt, "\xFF\xFF\xFF\xFF", -1},
        {readInt, std::string("\x80\x00\x00\x00", 4), -2147483647 - 1},
        {readInt, "\x03\xA7\x1B\xE0", 61283296},
    };
    for (const Case& c : cases) {
        auto s = streamOf(c.bytes);
        EXPECT_EQ(c.read(&s), c.value);
        EXPECT_TRUE(s.good() || s.eof());
    }
}

TEST(Wire, EndOfStreamLeavesTheStreamFailed) {
    auto empty = streamOf("");
    EXPECT_EQ(readByte(&empty), -1);
    auto shortInt = streamOf("\x01\x02");
    // Two of four bytes are present; only the stream state tells the caller that the value is
    // unusable.
    readInt(&shortInt);
    EXPECT_TRUE(shortInt.fail());
    auto shortString =
        streamOf(std::string("\x00\x05"
                             "ab",
                             4));
    delete[] readUTF(&shortString);
    EXPECT_TRUE(shortString.fail());
}

TEST(Wire, StringsRoundTripAsCountAndBytes) {
    std::stringstream s(std::ios::in | std::ios::out | std::ios::binary);
    EXPECT_TRUE(writeUTF(&s, ""));
    EXPECT_TRUE(writeUTF(&s, "no-name"));
    EXPECT_EQ(s.str(), std::string("\x00\x00\x00\x07no-name", 11));

    char* empty = readUTF(&s);
    EXPECT_STREQ(empty, "");
    delete[] empty;
    char* name = readUTF(&s);
    EXPECT_STREQ(name, "no-name");
    delete[] name;
}

TEST(Wire, ReceivedNulEndsTheStringButAllBytesAreConsumed) {
    auto s =
        streamOf(std::string("\x00\x05"
                             "ab\0cd"
                             "\x2A",
                             8));
    char* str = readUTF(&s);
    EXPECT_STREQ(str, "ab");
    // The buffer holds all five received bytes, a b NUL c d, and the terminator at index 5.
    EXPECT_EQ(str[5], '\0');
    delete[] str;
    EXPECT_EQ(readByte(&s), 0x2A);
}

TEST(Wire, StringTooLongForItsCountIsRefused) {
    std::string longest(65535, 'x');
    std::string tooLong(65536, 'x');
    std::stringstream s(std::ios::in | std::ios::out | std::ios::binary);
    EXPECT_TRUE(writeUTF(&s, longest.c_str()));
    // Two count bytes plus 65535 characters. One character more would not fit the 16-bit count.
    EXPECT_EQ(s.str().size(), 65537u);
    EXPECT_EQ(s.str().substr(0, 2), "\xFF\xFF");
    EXPECT_FALSE(writeUTF(&s, tooLong.c_str()));
    EXPECT_EQ(s.str().size(), 65537u);  // nothing written
}

}  // namespace
