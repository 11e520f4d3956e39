// The server stream: a buffered iostream over one connected socket, on which
// every send and receive gives up after the link's time-out of inactivity.
// Bulk transfers (a class request, the bytes of a reply) bypass the buffers.
#pragma once

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>

#include "link/channel.h"
#include "platform/socket.h"

class SocketStreamBuf : public std::streambuf {
  public:
    // Takes over a connected socket, prepared with socketPrepare; closes it
    // only when told to.
    SocketStreamBuf(NativeSocket socket, int timeoutMs);
    SocketStreamBuf(const SocketStreamBuf&) = delete;
    SocketStreamBuf& operator=(const SocketStreamBuf&) = delete;

    // Sends the buffered output and then the chunks, in one gathered write.
    bool sendGathered(const SocketChunk* chunks, size_t count);
    // Receives exactly n bytes: what is buffered, then straight from the socket.
    bool receiveExactly(char* out, size_t n);

    // Closes the socket; every later operation fails at once, as Closed.
    void close();

    // Why the stream stopped working: Done while it works. After a failure
    // every later operation fails at once, without waiting again.
    SocketResult failure() const { return failure_; }
    int timeoutMs() const { return timeoutMs_; }

  protected:
    int_type underflow() override;
    int_type overflow(int_type c) override;
    int sync() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    std::streamsize showmanyc() override;

  private:
    bool sendPending();
    bool fail(SocketResult why);

    NativeSocket socket_;
    int timeoutMs_;
    SocketResult failure_ = SocketResult::Done;
    static constexpr size_t BUFFER_SIZE = 8192;
    char in_[BUFFER_SIZE];
    char out_[BUFFER_SIZE];
};

class SocketStream : public ServerChannel {
  public:
    SocketStream(NativeSocket socket, int timeoutMs)
        : ServerChannel(nullptr), buf_(socket, timeoutMs) {
        rdbuf(&buf_);
    }

    bool sendBlocks(const char* head, size_t headLen, const char* body, size_t bodyLen) override;
    bool receiveBlock(char* dest, size_t n) override;
    SocketResult failure() const override {
        return buf_.failure() != SocketResult::Done ? buf_.failure() : SocketResult::Closed;
    }
    int timeoutMs() const override { return buf_.timeoutMs(); }
    void closeConnection() override {
        buf_.close();
        setstate(std::ios::badbit);
    }

  private:
    SocketStreamBuf buf_;
};
