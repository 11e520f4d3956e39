#include "inflate.h"

namespace quvcache {

namespace {

constexpr int MAX_BITS = 15;

class Bits {
  public:
    Bits(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // n bits, least significant first; false past the end.
    bool take(int n, uint32_t* value) {
        while (count_ < n) {
            if (at_ >= size_) return false;
            buffer_ |= static_cast<uint32_t>(data_[at_++]) << count_;
            count_ += 8;
        }
        *value = buffer_ & ((1u << n) - 1);
        buffer_ >>= n;
        count_ -= n;
        return true;
    }
    void toByte() {
        buffer_ = 0;
        count_ = 0;
    }
    size_t at() const { return at_; }
    void skip(size_t n) { at_ += n; }
    size_t left() const { return size_ - at_; }
    const uint8_t* here() const { return data_ + at_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    uint32_t buffer_ = 0;
    int count_ = 0;
};

// A canonical Huffman code: how many codes of each length, and the symbols
// in code order.
struct Code {
    uint16_t count[MAX_BITS + 1] = {};
    uint16_t symbol[288] = {};
};

// False when the lengths over-subscribe the code. An incomplete code is
// allowed (a single distance code is one); a symbol it lacks fails decode.
bool build(Code* code, const uint8_t* lengths, int n) {
    for (int i = 0; i < n; ++i) code->count[lengths[i]]++;
    code->count[0] = 0;
    int left = 1;
    for (int len = 1; len <= MAX_BITS; ++len) {
        left <<= 1;
        left -= code->count[len];
        if (left < 0) return false;
    }
    uint16_t offsets[MAX_BITS + 2] = {};
    for (int len = 1; len <= MAX_BITS; ++len) offsets[len + 1] = offsets[len] + code->count[len];
    for (int i = 0; i < n; ++i) {
        if (lengths[i] != 0) code->symbol[offsets[lengths[i]]++] = static_cast<uint16_t>(i);
    }
    return true;
}

int decode(Bits& bits, const Code& code) {
    int value = 0, first = 0, index = 0;
    for (int len = 1; len <= MAX_BITS; ++len) {
        uint32_t bit = 0;
        if (!bits.take(1, &bit)) return -1;
        value |= static_cast<int>(bit);
        const int count = code.count[len];
        if (value - count < first) return code.symbol[index + (value - first)];
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return -1;
}

const uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t DIST_BASE[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

bool codes(Bits& bits, const Code& lit, const Code& dist, size_t maxOut,
           std::vector<uint8_t>* out) {
    for (;;) {
        const int symbol = decode(bits, lit);
        if (symbol < 0) return false;
        if (symbol < 256) {
            if (out->size() >= maxOut) return false;
            out->push_back(static_cast<uint8_t>(symbol));
            continue;
        }
        if (symbol == 256) return true;
        const int l = symbol - 257;
        if (l >= 29) return false;
        uint32_t extra = 0;
        if (!bits.take(LENGTH_EXTRA[l], &extra)) return false;
        const size_t length = LENGTH_BASE[l] + extra;
        const int d = decode(bits, dist);
        if (d < 0 || d >= 30) return false;
        if (!bits.take(DIST_EXTRA[d], &extra)) return false;
        const size_t distance = DIST_BASE[d] + extra;
        if (distance > out->size() || out->size() + length > maxOut) return false;
        for (size_t i = 0; i < length; ++i) {
            const uint8_t byte = (*out)[out->size() - distance];
            out->push_back(byte);
        }
    }
}

bool fixedBlock(Bits& bits, size_t maxOut, std::vector<uint8_t>* out) {
    static const auto tables = [] {
        std::pair<Code, Code> t;
        uint8_t lengths[288];
        for (int i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        build(&t.first, lengths, 288);
        for (int i = 0; i < 30; ++i) lengths[i] = 5;
        build(&t.second, lengths, 30);
        return t;
    }();
    return codes(bits, tables.first, tables.second, maxOut, out);
}

bool dynamicBlock(Bits& bits, size_t maxOut, std::vector<uint8_t>* out) {
    static const uint8_t ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint32_t nlen = 0, ndist = 0, ncode = 0;
    if (!bits.take(5, &nlen) || !bits.take(5, &ndist) || !bits.take(4, &ncode)) return false;
    nlen += 257;
    ndist += 1;
    ncode += 4;
    if (nlen > 286 || ndist > 30) return false;
    uint8_t lengths[320] = {};
    for (uint32_t i = 0; i < ncode; ++i) {
        uint32_t len = 0;
        if (!bits.take(3, &len)) return false;
        lengths[ORDER[i]] = static_cast<uint8_t>(len);
    }
    Code lencode;
    if (!build(&lencode, lengths, 19)) return false;
    uint32_t at = 0;
    while (at < nlen + ndist) {
        const int symbol = decode(bits, lencode);
        if (symbol < 0) return false;
        if (symbol < 16) {
            lengths[at++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t repeated = 0;
        uint32_t times = 0;
        if (symbol == 16) {
            if (at == 0 || !bits.take(2, &times)) return false;
            repeated = lengths[at - 1];
            times += 3;
        } else if (symbol == 17) {
            if (!bits.take(3, &times)) return false;
            times += 3;
        } else {
            if (!bits.take(7, &times)) return false;
            times += 11;
        }
        if (at + times > nlen + ndist) return false;
        while (times-- > 0) lengths[at++] = repeated;
    }
    if (lengths[256] == 0) return false;  // no end-of-block code
    Code lit, dist;
    if (!build(&lit, lengths, static_cast<int>(nlen))) return false;
    if (!build(&dist, lengths + nlen, static_cast<int>(ndist))) return false;
    return codes(bits, lit, dist, maxOut, out);
}

bool storedBlock(Bits& bits, size_t maxOut, std::vector<uint8_t>* out) {
    bits.toByte();
    if (bits.left() < 4) return false;
    const uint8_t* p = bits.here();
    const uint32_t len = p[0] | (p[1] << 8);
    const uint32_t nlen = p[2] | (p[3] << 8);
    if ((len ^ 0xffff) != nlen) return false;
    bits.skip(4);
    if (bits.left() < len || out->size() + len > maxOut) return false;
    out->insert(out->end(), bits.here(), bits.here() + len);
    bits.skip(len);
    return true;
}

}  // namespace

bool inflateRaw(const uint8_t* data, size_t size, size_t maxOut, std::vector<uint8_t>* out) {
    out->clear();
    out->reserve(maxOut < (size_t{1} << 26) ? maxOut : 0);
    Bits bits(data, size);
    uint32_t last = 0;
    do {
        uint32_t type = 0;
        if (!bits.take(1, &last) || !bits.take(2, &type)) return false;
        bool ok = false;
        if (type == 0) ok = storedBlock(bits, maxOut, out);
        if (type == 1) ok = fixedBlock(bits, maxOut, out);
        if (type == 2) ok = dynamicBlock(bits, maxOut, out);
        if (!ok) return false;
    } while (last == 0);
    return true;
}

uint32_t crc32Of(const uint8_t* data, size_t size) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace quvcache
