// Whether bytes are one whole class file: the structure the VM reads first
// (magic, versions, constant pool, access flags, classes, interfaces,
// fields, methods, attributes), each length within the bytes, and nothing
// after the last attribute. A file cut short, or with bytes appended, fails.
// The contents of attributes and constants are not judged.
#pragma once

#include <cstddef>
#include <string>

namespace quvcache {

// Empty when the bytes are a whole class file; otherwise what is wrong:
// "not a class file" (no magic number), "cut short" or "bytes after its end"
// or "a bad constant pool".
std::string classFileProblem(const unsigned char* bytes, size_t size);

}  // namespace quvcache
