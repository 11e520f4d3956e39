#include "class_check.h"

#include <cstdint>

namespace quvcache {

namespace {

// Reads big-endian fields; any read past the end sets short_.
class Reader {
  public:
    Reader(const unsigned char* bytes, size_t size) : bytes_(bytes), size_(size) {}

    uint32_t u1() { return take(1) ? bytes_[at_ - 1] : 0; }
    uint32_t u2() { return take(2) ? (uint32_t{bytes_[at_ - 2]} << 8) | bytes_[at_ - 1] : 0; }
    uint32_t u4() {
        if (!take(4)) return 0;
        const unsigned char* p = bytes_ + at_ - 4;
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    void skip(size_t n) { take(n); }
    bool cutShort() const { return short_; }
    bool atEnd() const { return at_ == size_; }

  private:
    bool take(size_t n) {
        if (short_ || size_ - at_ < n) {
            short_ = true;
            return false;
        }
        at_ += n;
        return true;
    }

    const unsigned char* bytes_;
    size_t size_;
    size_t at_ = 0;
    bool short_ = false;
};

// The size of a constant's body after its tag; 0 for a tag no class file has.
size_t constantSize(uint32_t tag, Reader& in) {
    switch (tag) {
        case 1:  // Utf8
            return in.u2();
        case 7:   // Class
        case 8:   // String
        case 16:  // MethodType
        case 19:  // Module
        case 20:  // Package
            return 2;
        case 15:  // MethodHandle
            return 3;
        case 3:   // Integer
        case 4:   // Float
        case 9:   // Fieldref
        case 10:  // Methodref
        case 11:  // InterfaceMethodref
        case 12:  // NameAndType
        case 17:  // Dynamic
        case 18:  // InvokeDynamic
            return 4;
        case 5:  // Long
        case 6:  // Double
            return 8;
        default:
            return 0;
    }
}

void skipAttributes(Reader& in) {
    for (uint32_t n = in.u2(); n > 0 && !in.cutShort(); --n) {
        in.u2();  // name
        in.skip(in.u4());
    }
}

void skipMembers(Reader& in) {
    for (uint32_t n = in.u2(); n > 0 && !in.cutShort(); --n) {
        in.skip(6);  // access flags, name, descriptor
        skipAttributes(in);
    }
}

}  // namespace

std::string classFileProblem(const unsigned char* bytes, size_t size) {
    Reader in(bytes, size);
    if (in.u4() != 0xCAFEBABE) return "not a class file";
    in.skip(4);  // minor and major version
    const uint32_t constants = in.u2();
    if (constants == 0 && !in.cutShort()) return "a bad constant pool";
    for (uint32_t i = 1; i < constants && !in.cutShort(); ++i) {
        const uint32_t tag = in.u1();
        if (in.cutShort()) break;
        const size_t n = constantSize(tag, in);
        if (n == 0 && tag != 1) return "a bad constant pool";
        in.skip(n);
        if (tag == 5 || tag == 6) ++i;  // takes two entries
    }
    in.skip(6);                    // access flags, this class, super class
    in.skip(size_t{2} * in.u2());  // interfaces
    skipMembers(in);               // fields
    skipMembers(in);               // methods
    skipAttributes(in);
    if (in.cutShort()) return "cut short";
    if (!in.atEnd()) return "bytes after its end";
    return "";
}

}  // namespace quvcache
