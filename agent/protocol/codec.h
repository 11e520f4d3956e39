// Encoders and decoders of every protocol message, on byte buffers. The
// decoders take whatever has arrived so far: they answer Complete (with the
// bytes the message took), NeedMore, or Malformed with the reason, so that a
// caller can feed them as bytes come in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/messages.h"

namespace quvproto {

using Bytes = std::vector<uint8_t>;

// Appends big-endian protocol values to a buffer.
class Writer {
  public:
    Writer& u8(uint8_t v);
    Writer& u16(uint16_t v);
    Writer& i32(int32_t v);
    // A 16-bit byte count then the bytes; throws std::length_error past 65535.
    Writer& utf(const std::string& s);
    Writer& utf(const char* data, size_t n);
    Writer& raw(const Bytes& b);
    Writer& raw(const void* data, size_t n);
    const Bytes& bytes() const { return buf_; }
    Bytes take() { return std::move(buf_); }

  private:
    Bytes buf_;
};

// Builds a configuration block entry by entry, in the order called; end()
// appends CFG_END (leave it out to build a cut-off block).
class ConfigBlock {
  public:
    ConfigBlock& skipCore(uint8_t v);
    ConfigBlock& captureExceptions(uint8_t v);
    ConfigBlock& hostBits(uint8_t v);
    ConfigBlock& workingSet(const std::string& v);
    ConfigBlock& structDbId(const std::string& v);
    ConfigBlock& code(uint8_t c);  // a bare code byte, e.g. an unknown one
    ConfigBlock& raw(const Bytes& b);
    ConfigBlock& end();
    Bytes bytes() const { return w_.bytes(); }

  private:
    Writer w_;
};

// --- Encoders

Bytes encodeHandshake(const std::string& clientName);  // magic, UTF name
Bytes encodeHostId(int32_t hostId);
// Code, UTF name and length: what precedes the class bytes of a request.
// False (out untouched) when the name is too long to be framed.
bool encodeClassRequestHeader(const char* name, size_t nameLength, int32_t length, Bytes& out);
Bytes encodeClassRequest(const std::string& name, const Bytes& classBytes);
Bytes encodeUnchangedReply();  // L = 0
Bytes encodeReplacementReply(const Bytes& classBytes, const std::vector<int32_t>& ids);
Bytes encodeErrorReply(const std::string& text);  // L = -1, UTF text
Bytes encodeFlush();

// --- Decoders

enum class Decoded { Complete, NeedMore, Malformed };

struct DecodeResult {
    Decoded status = Decoded::NeedMore;
    size_t consumed = 0;  // bytes of the message, when Complete
    std::string why;      // when Malformed
    // When NeedMore: the message is at least this many bytes long, as far
    // as the bytes given tell; a reader can take that many without reading
    // past the message.
    size_t needed = 0;

    bool complete() const { return status == Decoded::Complete; }
};

struct Handshake {
    int32_t magic = 0;
    std::string clientName;
};
// Malformed only when requireMagic and the first four bytes are not the
// magic (out.magic then holds them).
DecodeResult decodeHandshake(const uint8_t* p, size_t n, Handshake& out, bool requireMagic);

DecodeResult decodeHostId(const uint8_t* p, size_t n, int32_t& out);

// One configuration entry: a known code with its value, CFG_END, or an
// unknown code (which takes no value).
struct ConfigEntry {
    uint8_t code = 0;
    int value = 0;     // the byte of codes 81, 83, 84
    std::string text;  // the string of codes 85, 86
};
DecodeResult decodeConfigEntry(const uint8_t* p, size_t n, ConfigEntry& out);

// A message from the agent once it is ready: a flush, or a class request.
struct ClientMessage {
    uint8_t code = 0;  // kMsgFlush or kMsgInstrumentClass
    std::string name;
    int32_t length = 0;
    size_t headerSize = 0;  // code, name and length; the class bytes follow
};
// Decodes the header only: Complete once code, name and length are in
// (consumed = headerSize); the caller waits for `length` more bytes. Malformed
// for an unknown code, or a length below 0 or above maxLength (out then has
// the name and the length). A flush is Complete at one byte.
DecodeResult decodeClientMessageHeader(const uint8_t* p, size_t n, size_t maxLength,
                                       ClientMessage& out);

// The head of a class reply: the length L and, for L = -1, the error text.
// For L > 0 the L class bytes follow it, then the method ids.
struct ClassReplyHead {
    int32_t length = 0;
    std::string errorText;
};
DecodeResult decodeClassReplyHead(const uint8_t* p, size_t n, ClassReplyHead& out);

// What follows the class bytes: the count N, then N ids. Malformed for a
// negative count or one whose ids cannot fit maxBytes.
DecodeResult decodeMethodIds(const uint8_t* p, size_t n, size_t maxBytes,
                             std::vector<int32_t>& out);

// A whole class reply. classBytes and ids are filled for L > 0, errorText for
// L = -1. Malformed for a negative count or one that cannot fit maxBytes.
struct ClassReplyMessage {
    int32_t length = 0;
    Bytes classBytes;
    std::vector<int32_t> ids;
    std::string errorText;
};
DecodeResult decodeClassReply(const uint8_t* p, size_t n, size_t maxBytes, ClassReplyMessage& out);

}  // namespace quvproto
