// The instrumentation server's engine: it accepts agents' connections, reads
// their messages with the protocol library and sends what a Handler decides.
// A few threads serve any number of connections (Boost.Asio), each connection
// on one thread from its accept to its close; the handshake
// may be given a time limit, the number of open connections is capped (in all
// and per peer address), and the receive buffers hold only bytes that have
// arrived, within a cap on their sum.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/codec.h"

namespace quvserver {

using Bytes = std::vector<uint8_t>;

struct ClassRequest {
    std::string name;
    int32_t length = 0;  // the length field as received
    // A handler may move them away to keep them; their storage may be
    // larger than they are (up to 64 KiB), kept from an earlier request.
    Bytes classBytes;
};

// What the engine sends on a connection, and what it does next.
struct Action {
    enum class Then {
        Continue,  // read the next message
        Close,     // half-close, read what the peer still sends for a moment, close
        // Take no further message until Engine::act continues the connection
        // (an answer made elsewhere); the peer's close is still noticed.
        Wait,
    };
    Bytes bytes;
    Then then = Then::Continue;
    std::function<void()> sent;  // when every byte is sent (not on failure)

    static Action send(Bytes b, Then then = Then::Continue) {
        Action a;
        a.bytes = std::move(b);
        a.then = then;
        return a;
    }
};

// What a handler keeps for one connection: made when it is accepted, owned
// by the connection, gone after its finished call.
class ConnectionState {
  public:
    virtual ~ConnectionState() = default;
};

struct ConnectionInfo {
    int index = 0;     // in order of acceptance, from 0
    std::string peer;  // "address:port", as accepted
    // The handler's state for the connection (null when it keeps none). Only
    // the calls for this connection touch it, one at a time.
    ConnectionState* state = nullptr;
};

// Decides every answer. Called on the engine's threads, one call at a time
// per connection, several connections at once.
class Handler {
  public:
    virtual ~Handler() = default;
    // The state to keep for a new connection, before any other call for it.
    virtual std::unique_ptr<ConnectionState> open(const ConnectionInfo&) { return nullptr; }
    // A connection was accepted; Close or Wait refuse to read from it.
    virtual Action accepted(const ConnectionInfo&) { return {}; }
    // The handshake (with the right magic number; a wrong one closes the
    // connection with a protocol error): answer with the host id and the
    // configuration block.
    virtual Action handshake(const ConnectionInfo&, const quvproto::Handshake& h) = 0;
    virtual Action classRequest(const ConnectionInfo&, ClassRequest&& request) = 0;
    virtual Action flush(const ConnectionInfo&) { return {}; }
    // Every byte that arrives, in order.
    virtual void received(const ConnectionInfo&, const uint8_t* data, size_t n) {}
    // Bytes that are not the protocol, a cut-off message, or no handshake in time.
    virtual void protocolError(const ConnectionInfo&, const std::string& why) {}
    // The connection is closed because it would pass a limit of the engine
    // (the bytes buffered across all connections).
    virtual void overLimit(const ConnectionInfo&, const std::string& why) {}
    // The connection is closed; no further call for it follows.
    virtual void finished(const ConnectionInfo&, bool closedByServer) {}
    // One line about the engine itself (refused connections, accept failures).
    virtual void log(const std::string& line) {}
};

struct EngineOptions {
    std::string address = "127.0.0.1";  // an IPv4 address or a host name
    int port = 0;                       // 0: an ephemeral one
    int threads = 2;
    size_t maxConnections = 1024;  // past it, a new connection is closed at once
    size_t maxPerPeer = SIZE_MAX;  // open from one address; past it the same
    // The bytes held for unfinished requests across all connections; the
    // connection whose bytes would pass it is closed.
    size_t maxBuffered = SIZE_MAX;
    // Closes a connection whose handshake is not complete by then (zero: no limit).
    std::chrono::milliseconds handshakeLimit{0};
    size_t maxClassLength = size_t(512) << 20;  // a longer class request closes the connection
    std::chrono::milliseconds linger{1000};     // reading after a half-close
};

class Engine {
  public:
    // Listens and starts serving at once; throws std::runtime_error.
    Engine(EngineOptions options, Handler& handler);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    int port() const;
    // The serving threads started: fewer than asked when the system refused
    // some (threadError() then says why). With none the constructor throws.
    int threads() const;
    std::string threadError() const;
    // Closes the listener and every connection (each gets its finished call), then
    // joins the threads.
    void stop();

    // Does what the action says on the connection, from any thread, after
    // what it is doing now: the answer to a message whose handler returned
    // Then::Wait, or the server's own word (Then::Close). Nothing when the
    // connection has finished.
    void act(int connection, Action action);

    int accepted() const;      // connections served so far
    size_t openCount() const;  // connections open now
    size_t refused() const;    // connections closed for the connection limits
    size_t buffered() const;   // bytes held for unfinished requests now

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quvserver
