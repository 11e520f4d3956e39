// The server stream as the protocol uses it: a buffered iostream that the
// link reads each message from through the protocol's codec (see
// link/protocol.cpp), and two bulk transfers past its buffers for class
// bytes. The socket stream implements it, and so do the tests'
// in-memory streams.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "platform/socket.h"

class ServerChannel : public std::iostream {
  public:
    explicit ServerChannel(std::streambuf* buf) : std::iostream(buf) {}

    // Sends what is buffered, then head and body, in one go; false (and the
    // stream set bad) when the peer cannot take them.
    virtual bool sendBlocks(const char* head, size_t headLen, const char* body, size_t bodyLen) = 0;
    // Receives exactly n bytes into dest; false (and the stream failed) when
    // the stream ends or breaks first.
    virtual bool receiveBlock(char* dest, size_t n) = 0;

    // How the last failed operation failed; an in-memory stream just ends.
    virtual SocketResult failure() const { return SocketResult::Closed; }
    // How long each wait may take; NO_TIMEOUT for none.
    virtual int timeoutMs() const { return NO_TIMEOUT; }
    // Ends the connection: the peer sees it closed, and every later
    // operation fails at once.
    virtual void closeConnection() { setstate(std::ios::badbit); }
};

// Receives and drops exactly n bytes; false when the stream ends first.
bool skipBlock(ServerChannel* s, size_t n);

// The line that ends the agent when an operation on the server stream
// failed, naming what it was doing ("reading the host id"):
//   "Timed out after 60 s waiting for the instrumentation server while <doing>."
//   "Lost the connection to the instrumentation server while <doing>."
std::string linkFailureText(const ServerChannel* s, const std::string& doing);

// "60 s", "0.5 s": a time-out as the link's messages name it.
std::string timeoutText(int timeoutMs);
