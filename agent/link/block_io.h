// Bulk transfers for class files. On the server's socket stream they bypass
// the stream's buffers: a request goes out in one gathered write and reply
// bytes are received straight into the caller's memory. On any other
// iostream (files, string streams in tests) they use plain write and read.
#pragma once

#include <cstddef>
#include <iosfwd>

// Writes head and then body, and flushes; false (and the stream set bad) when
// the peer cannot be written to.
bool writeBlocks(std::iostream* s, const char* head, size_t headLen, const char* body,
                 size_t bodyLen);

// Reads exactly n bytes into out; false (stream failed) when the stream ends
// or breaks first.
bool readBlock(std::iostream* s, char* out, size_t n);

// Reads and drops exactly n bytes; false when the stream ends first.
bool skipBlock(std::iostream* s, size_t n);
