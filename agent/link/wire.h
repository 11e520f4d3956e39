// Wire primitives: big-endian integers and length-prefixed byte strings on
// a standard iostream (Java DataInput/DataOutput framing). Used on the server
// stream and in the cache's traced-methods files.
//
// None of them checks the stream: a read on a failed or ended stream leaves
// the stream failed (callers test it) and returns -1 (readByte) or 0.
#pragma once

#include <iosfwd>

#include "base/bytes.h"

void writeByte(std::iostream* s, int value);
void writeShort(std::iostream* s, int value);
void writeInt(std::iostream* s, int value);
int readByte(std::iostream* s);   // 0..255, or -1 at end of stream
int readShort(std::iostream* s);  // 0..65535, never sign-extended
int readInt(std::iostream* s);    // signed 32-bit

constexpr unsigned long MAX_UTF_LENGTH = 65535;

// Writes the length of str (without its NUL) as a short, then its bytes.
// A string of 65536 bytes or more cannot be framed: nothing is written and
// false is returned.
bool writeUTF(std::iostream* s, const char* str);

// Reads a short n and n bytes; returns a new[]-allocated buffer of n + 1
// bytes (the bytes and a NUL) owned by the caller. Never null.
char* readUTF(std::iostream* s);

void flush(std::iostream* s);
