#include "protocol/codec.h"

#include <stdexcept>

#include "protocol/big_endian.h"

namespace quvproto {

Writer& Writer::u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
}

Writer& Writer::u16(uint16_t v) {
    uint8_t b[2];
    putU16(b, v);
    return raw(b, 2);
}

Writer& Writer::i32(int32_t v) {
    uint8_t b[4];
    putI32(b, v);
    return raw(b, 4);
}

Writer& Writer::utf(const std::string& s) { return utf(s.data(), s.size()); }

Writer& Writer::utf(const char* data, size_t n) {
    // Checked before anything is appended, because the count is narrowed to 16 bits: 65536 bytes
    // would be announced as 0 and the reader would take the text for the next fields.
    if (n > kMaxUtfLength) throw std::length_error("UTF string longer than 65535 bytes");
    u16(static_cast<uint16_t>(n));
    return raw(data, n);
}

Writer& Writer::raw(const Bytes& b) { return raw(b.data(), b.size()); }

// Appends the bytes alone, with no count; the caller must have written whatever length the reader
// needs.
Writer& Writer::raw(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
    return *this;
}

// Each entry is its code followed by its value, the layout decodeConfigEntry expects for that
// code. Repeated entries are all kept, in call order.
ConfigBlock& ConfigBlock::skipCore(uint8_t v) {
    w_.u8(kCfgSkipCoreClasses).u8(v);
    return *this;
}
ConfigBlock& ConfigBlock::captureExceptions(uint8_t v) {
    w_.u8(kCfgCaptureExceptions).u8(v);
    return *this;
}
ConfigBlock& ConfigBlock::hostBits(uint8_t v) {
    w_.u8(kCfgHostBits).u8(v);
    return *this;
}
ConfigBlock& ConfigBlock::workingSet(const std::string& v) {
    w_.u8(kCfgWorkingSet).utf(v);
    return *this;
}
ConfigBlock& ConfigBlock::structDbId(const std::string& v) {
    w_.u8(kCfgStructDbId).utf(v);
    return *this;
}
ConfigBlock& ConfigBlock::code(uint8_t c) {
    w_.u8(c);
    return *this;
}
ConfigBlock& ConfigBlock::raw(const Bytes& b) {
    w_.raw(b);
    return *this;
}
ConfigBlock& ConfigBlock::end() {
    w_.u8(kCfgEnd);
    return *this;
}

Bytes encodeHandshake(const std::string& clientName) {
    return Writer().i32(kMagic).utf(clientName).take();
}

Bytes encodeHostId(int32_t hostId) { return Writer().i32(hostId).take(); }

bool encodeClassRequestHeader(const char* name, size_t nameLength, int32_t length, Bytes& out) {
    // Tested here so that a long name gives false instead of the exception utf() would throw.
    if (nameLength > kMaxUtfLength) return false;
    out = Writer().u8(kMsgInstrumentClass).utf(name, nameLength).i32(length).take();
    return true;
}

Bytes encodeClassRequest(const std::string& name, const Bytes& classBytes) {
    // The length travels as a signed 32-bit number; a larger size would turn negative, which the
    // request decoder refuses.
    if (classBytes.size() > 0x7FFFFFFF) throw std::length_error("class file over 2 GiB");
    Bytes out;
    if (!encodeClassRequestHeader(name.data(), name.size(), static_cast<int32_t>(classBytes.size()),
                                  out))
        throw std::length_error("class name longer than 65535 bytes");
    out.insert(out.end(), classBytes.begin(), classBytes.end());
    return out;
}

// A zero length is the whole reply, four bytes; no class bytes and no id count follow.
Bytes encodeUnchangedReply() { return Writer().i32(0).take(); }

// Layout: length, class bytes, id count, ids. Ten class bytes and two ids take 4 + 10 + 4 + 8 = 26
// bytes. classBytes must not be empty, since a length of 0 reads as the unchanged reply and the
// decoder stops before the count.
Bytes encodeReplacementReply(const Bytes& classBytes, const std::vector<int32_t>& ids) {
    if (classBytes.size() > 0x7FFFFFFF || ids.size() > 0x7FFFFFFF)
        throw std::length_error("class reply over 2 GiB");
    Writer w;
    w.i32(static_cast<int32_t>(classBytes.size())).raw(classBytes);
    w.i32(static_cast<int32_t>(ids.size()));
    for (int32_t id : ids) w.i32(id);
    return w.take();
}

Bytes encodeErrorReply(const std::string& text) {
    // The negative length marks the error form, so it can't be confused with a class size; the
    // text has its own 16-bit count.
    return Writer().i32(kReplyError).utf(text).take();
}

Bytes encodeFlush() { return Bytes{kMsgFlush}; }

namespace {

// Reads big-endian values off a buffer that may end early. A value that is
// not all there yet tells how long the message is at least.
class Reader {
  public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool has(size_t k) {
        if (n_ - pos_ >= k) return true;
        needed_ = pos_ + k;
        return false;
    }
    size_t pos() const { return pos_; }
    size_t needed() const { return needed_; }
    bool u8(uint8_t& v) {
        if (!has(1)) return false;
        v = p_[pos_++];
        return true;
    }
    bool u16(uint16_t& v) {
        if (!has(2)) return false;
        v = getU16(p_ + pos_);
        pos_ += 2;
        return true;
    }
    bool i32(int32_t& v) {
        if (!has(4)) return false;
        v = getI32(p_ + pos_);
        pos_ += 4;
        return true;
    }
    bool utf(std::string& s) {
        size_t start = pos_;
        uint16_t k;
        if (!u16(k)) return false;
        if (!has(k)) {
            pos_ = start;
            return false;
        }
        s.assign(reinterpret_cast<const char*>(p_ + pos_), k);
        pos_ += k;
        return true;
    }
    bool bytes(Bytes& out, size_t k) {
        if (!has(k)) return false;
        out.assign(p_ + pos_, p_ + pos_ + k);
        pos_ += k;
        return true;
    }

  private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    size_t needed_ = 0;
};

DecodeResult complete(const Reader& r) { return {Decoded::Complete, r.pos(), {}, 0}; }
DecodeResult needMore(const Reader& r) { return {Decoded::NeedMore, 0, {}, r.needed()}; }
DecodeResult malformed(std::string why) { return {Decoded::Malformed, 0, std::move(why), 0}; }

// Eight digits with leading zeros kept: 26 gives 0x0000001A.
std::string hex32(int32_t v) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = 28; shift >= 0; shift -= 4)
        s += digits[(static_cast<uint32_t>(v) >> shift) & 0xF];
    return s;
}

}  // namespace

DecodeResult decodeHandshake(const uint8_t* p, size_t n, Handshake& out, bool requireMagic) {
    Reader r(p, n);
    int32_t magic;
    if (!r.i32(magic)) return needMore(r);
    if (requireMagic && magic != kMagic) {
        out.magic = magic;
        return malformed("bad magic " + hex32(magic));
    }
    std::string name;
    if (!r.utf(name)) return needMore(r);
    out.magic = magic;
    out.clientName = std::move(name);
    return complete(r);
}

DecodeResult decodeHostId(const uint8_t* p, size_t n, int32_t& out) {
    Reader r(p, n);
    if (!r.i32(out)) return needMore(r);
    return complete(r);
}

DecodeResult decodeConfigEntry(const uint8_t* p, size_t n, ConfigEntry& out) {
    Reader r(p, n);
    uint8_t code;
    if (!r.u8(code)) return needMore(r);
    ConfigEntry e;
    e.code = code;
    switch (code) {
        case kCfgSkipCoreClasses:
        case kCfgCaptureExceptions:
        case kCfgHostBits: {
            uint8_t v;
            if (!r.u8(v)) return needMore(r);
            e.value = v;
            break;
        }
        case kCfgWorkingSet:
        case kCfgStructDbId:
            if (!r.utf(e.text)) return needMore(r);
            break;
        default:  // CFG_END, or an unknown code with no value
            break;
    }
    out = std::move(e);
    return complete(r);
}

DecodeResult decodeClientMessageHeader(const uint8_t* p, size_t n, size_t maxLength,
                                       ClientMessage& out) {
    Reader r(p, n);
    uint8_t code;
    if (!r.u8(code)) return needMore(r);
    if (code == kMsgFlush) {
        out = ClientMessage{};
        out.code = code;
        out.headerSize = 1;
        return complete(r);
    }
    if (code != kMsgInstrumentClass)
        return malformed("unexpected message code " + std::to_string(code));
    ClientMessage m;
    m.code = code;
    if (!r.utf(m.name) || !r.i32(m.length)) return needMore(r);
    if (m.length < 0 || static_cast<uint64_t>(m.length) > maxLength) {
        out = m;  // the name and the length, for the caller's report
        return malformed("class request with length " + std::to_string(m.length));
    }
    m.headerSize = r.pos();
    out = std::move(m);
    return complete(r);
}

DecodeResult decodeClassReplyHead(const uint8_t* p, size_t n, ClassReplyHead& out) {
    Reader r(p, n);
    ClassReplyHead h;
    if (!r.i32(h.length)) return needMore(r);
    if (h.length == kReplyError && !r.utf(h.errorText)) return needMore(r);
    out = std::move(h);
    return complete(r);
}

DecodeResult decodeMethodIds(const uint8_t* p, size_t n, size_t maxBytes,
                             std::vector<int32_t>& out) {
    Reader r(p, n);
    int32_t count;
    if (!r.i32(count)) return needMore(r);
    if (count < 0 || static_cast<uint64_t>(count) * 4 > maxBytes)
        return malformed("class reply with method count " + std::to_string(count));
    if (!r.has(static_cast<size_t>(count) * 4)) return needMore(r);
    out.resize(static_cast<size_t>(count));
    for (auto& id : out) r.i32(id);
    return complete(r);
}

DecodeResult decodeClassReply(const uint8_t* p, size_t n, size_t maxBytes, ClassReplyMessage& out) {
    ClassReplyHead head;
    DecodeResult d = decodeClassReplyHead(p, n, head);
    if (!d.complete()) return d;
    ClassReplyMessage m;
    m.length = head.length;
    m.errorText = std::move(head.errorText);
    if (m.length > 0) {
        if (static_cast<uint64_t>(m.length) > maxBytes)
            return malformed("class reply with length " + std::to_string(m.length));
        const size_t classEnd = d.consumed + static_cast<size_t>(m.length);
        if (n < classEnd) return {Decoded::NeedMore, 0, {}, classEnd};
        m.classBytes.assign(p + d.consumed, p + classEnd);
        DecodeResult ids = decodeMethodIds(p + classEnd, n - classEnd, maxBytes, m.ids);
        if (ids.status == Decoded::NeedMore) ids.needed += classEnd;
        if (!ids.complete()) return ids;
        d.consumed = classEnd + ids.consumed;
    }
    out = std::move(m);
    return d;
}

}  // namespace quvproto
