// TCP sockets for the server link, with every wait on the peer bounded.
//
// One small interface over the operating system's sockets: socket_posix.cpp
// and socket_windows.cpp implement it. A socket handed to these functions is
// in non-blocking mode (or, after socketWaitInReceive, blocks in its
// receives alone); each call waits for the peer with poll() or select(), or
// inside the receive, for at most its time-out, a limit on inactivity: any
// progress (a byte accepted by the peer or received from it) starts the wait
// afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct addrinfo;

// A native socket handle (a file descriptor, or a Winsock SOCKET).
using NativeSocket = intptr_t;
constexpr NativeSocket NO_SOCKET = -1;

// A time-out in milliseconds; NO_TIMEOUT waits as long as it takes.
constexpr int NO_TIMEOUT = -1;

enum class SocketResult {
    Done,      // the operation completed
    Closed,    // the peer ended the connection (end of stream, reset, broken pipe)
    TimedOut,  // nothing happened on the socket for the whole time-out
    Failed,    // any other error (resolution failed, connection refused, ...)
};

struct SocketChunk {
    const char* data;
    size_t size;
};

// Resolves host and port (a port number or a service name) and connects to
// the first address that accepts, all within timeoutMs. The addresses are
// tried in turn, the next one 250 ms after the one before while that is still
// pending (or at once when it fails), so that a refused or silent address does
// not hold up the others. On Done *out holds a connected socket, prepared as
// by socketPrepare, with Nagle's algorithm off and not inherited by child
// processes. TimedOut when the time ran out before any address accepted.
// Unless Done, *failure (when given) says what was tried and why it failed:
// "127.0.0.1:4711: Connection refused", "nosuch:4711: <resolver's reason>".
SocketResult socketConnect(const char* host, const char* port, int timeoutMs, NativeSocket* out,
                           std::string* failure = nullptr);

// The same for addresses resolved already (a getaddrinfo list).
SocketResult socketConnectAny(const addrinfo* addresses, int timeoutMs, NativeSocket* out,
                              std::string* failure = nullptr);

// Puts a connected socket into the mode the other functions need
// (non-blocking, no SIGPIPE on a peer that has gone). False on failure.
bool socketPrepare(NativeSocket s);

// Lets socketReceive on this socket wait inside the receive itself, bounded
// by timeoutMs (the socket blocks on receives, never on sends): one system
// call for a reply that is on its way instead of a wait and a receive. Give
// socketReceive the same time-out afterwards. Does nothing on Windows, and
// false (the socket as it was) when the system refuses or timeoutMs is 0.
bool socketWaitInReceive(NativeSocket s, int timeoutMs);

// Sends every byte of the chunks, in order, resuming after partial sends.
SocketResult socketSend(NativeSocket s, const SocketChunk* chunks, size_t count, int timeoutMs);

// Receives at least one and at most capacity bytes; *received says how many.
SocketResult socketReceive(NativeSocket s, char* out, size_t capacity, int timeoutMs,
                           size_t* received);

void socketClose(NativeSocket s);
