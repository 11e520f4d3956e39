// A server channel whose reads come from a fixed input and whose writes
// collect separately, like a socket to a scripted peer.
#pragma once

#include <sstream>
#include <string>

#include "link/channel.h"

// Plays a socket to a scripted peer in memory: the one stream buffer serves reads from a fixed
// string and appends writes to a separate string stream, so nothing written can be read back.
class DuplexStream : public ServerChannel {
  public:
    // The base gets the address of buf_ before buf_ is constructed, so its constructor may keep
    // the pointer but not use the buffer.
    explicit DuplexStream(const std::string& input) : ServerChannel(&buf_), buf_(input) {}
    std::string written() const { return buf_.out.str(); }

    bool sendBlocks(const char* head, size_t headLen, const char* body, size_t bodyLen) override {
        write(head, static_cast<std::streamsize>(headLen));
        write(body, static_cast<std::streamsize>(bodyLen));
        flush();
        return static_cast<bool>(*this);
    }
    bool receiveBlock(char* dest, size_t n) override {
        read(dest, static_cast<std::streamsize>(n));
        return static_cast<size_t>(gcount()) == n;
    }

  private:
    struct Buf : std::streambuf {
        explicit Buf(const std::string& input) : in(input) {
            char* p = const_cast<char*>(in.data());
            setg(p, p, p + in.size());
        }
        int_type overflow(int_type c) override {
            if (!traits_type::eq_int_type(c, traits_type::eof()))
                out.put(traits_type::to_char_type(c));
            // A call with eof carries no character and still has to report success, hence not_eof.
            return traits_type::not_eof(c);
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            out.write(s, n);
            return n;
        }
        std::string in;
        std::ostringstream out;
    } buf_;
};
