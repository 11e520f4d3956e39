/*
 * Moves integers and byte strings between memory and the stream, each multi-byte integer passing
 * through a small stack buffer in one stream call. A string is a short followed by that many
 * bytes, so writeUTF and readUTF build on the short functions.
 */
#include "link/wire.h"

#include <cstring>
#include <istream>

void writeByte(std::iostream* s, int value) { s->put(static_cast<char>(value & 0xFF)); }

void writeShort(std::iostream* s, int value) {
    char b[2];
    encodeShort(b, value);
    s->write(b, 2);
}

void writeInt(std::iostream* s, int value) {
    char b[4];
    encodeInt(b, value);
    s->write(b, 4);
}

int readByte(std::iostream* s) {
    std::istream::int_type c = s->get();
    if (c == std::istream::traits_type::eof()) return -1;
    // The unsigned cast keeps 0xFF at 255, apart from the -1 for end of stream.
    return static_cast<unsigned char>(std::istream::traits_type::to_char_type(c));
}

static bool readExact(std::iostream* s, unsigned char* out, std::streamsize n) {
    s->read(reinterpret_cast<char*>(out), n);
    return s->gcount() == n;
}

int readShort(std::iostream* s) {
    unsigned char b[2];
    if (!readExact(s, b, 2)) return 0;
    return (b[0] << 8) | b[1];
}

int readInt(std::iostream* s) {
    unsigned char b[4];
    if (!readExact(s, b, 4)) return 0;
    // Widened before the shift, since a top byte from 0x80 up would overflow int; FF FF FF FE
    // gives -2.
    unsigned int v = (static_cast<unsigned int>(b[0]) << 24) |
                     (static_cast<unsigned int>(b[1]) << 16) |
                     (static_cast<unsigned int>(b[2]) << 8) | b[3];
    return static_cast<int>(v);
}

bool writeUTF(std::iostream* s, const char* str) {
    size_t n = std::strlen(str);
    if (n > MAX_UTF_LENGTH) return false;
    writeShort(s, static_cast<int>(n));
    s->write(str, static_cast<std::streamsize>(n));
    return true;
}

char* readUTF(std::iostream* s) {
    int n = readShort(s);
    // Zeroed, so a string cut short ends in NULs after the bytes that arrived.
    char* str = new char[n + 1]();
    if (n > 0) s->read(str, n);
    str[n] = '\0';
    return str;
}

void flush(std::iostream* s) { s->flush(); }
