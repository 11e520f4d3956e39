// A scriptable instrumentation server for tests: the agent connects to it as
// its collector, and the test decides every answer and inspects every byte.
//
//   quvtest::TestServer server;                     // listens on 127.0.0.1:<ephemeral>
//   server.setHostId(7);
//   server.setConfig(quvtest::ConfigBlock().hostBits(8).structDbId("db").end().bytes());
//   server.setPolicy("demo/Greeter", quvtest::ReplyPolicy::replace(
//       quvtest::loadClassFile(quvtest::fixtureClassFile("greeter_v2", "demo/Greeter")), {1, 2}));
//   auto result = quvtest::runJava(cmd);            // cmd built with agentArgs(server.port())
//   ASSERT_TRUE(server.waitForFinished(1, std::chrono::seconds(10)));
//   auto conns = server.connections();              // handshake, requests, flush, raw bytes
//   EXPECT_EQ(conns[0].requests[0].name, "demo/Greeter");
//
// It is the server engine with a handler that plays scripted faults (the
// pauses, trickles and stalls included, through Engine::act): stop() (or
// the destructor) closes the listener and every connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "protocol/codec.h"

namespace quvtest {

using Bytes = std::vector<uint8_t>;

// The protocol's encoders, under the names the tests use.
using WireWriter = quvproto::Writer;
using ConfigBlock = quvproto::ConfigBlock;

// How the server answers one class request.
struct ReplyPolicy {
    enum class Kind {
        Unchanged,         // L = 0
        Replace,           // L > 0, the bytes, N, the ids
        Error,             // L = -1 then the UTF text
        Negative,          // exactly `length` (meant for L < -1), nothing more
        Raw,               // exactly `raw`, whatever it holds
        CloseAfterLength,  // L of the replacement, then close
        CloseInBytes,      // L and the first `cut` class bytes, then close
        CloseInIds,        // L, the bytes, N and the first `cut` ids, then close
        Stall,             // send nothing; keep the socket open until the server stops
        StallAfter,        // the replacement reply's first `cut` bytes, then nothing more
    };
    Kind kind = Kind::Unchanged;
    Bytes classBytes;
    std::vector<int32_t> methodIds;
    std::string errorText;
    int32_t length = 0;
    Bytes raw;
    size_t cut = 0;

    static ReplyPolicy unchanged();
    static ReplyPolicy replace(Bytes classFile, std::vector<int32_t> ids);
    static ReplyPolicy error(std::string text);
    static ReplyPolicy negative(int32_t length);
    static ReplyPolicy rawReply(Bytes bytes);
    static ReplyPolicy closeAfterLength(Bytes classFile, std::vector<int32_t> ids = {});
    // cut defaults to half of the class bytes / half of the ids.
    static ReplyPolicy closeInBytes(Bytes classFile, std::vector<int32_t> ids,
                                    size_t sentBytes = SIZE_MAX);
    static ReplyPolicy closeInIds(Bytes classFile, std::vector<int32_t> ids,
                                  size_t sentIds = SIZE_MAX);
    static ReplyPolicy stall();
    // The first sentBytes bytes of the replace reply (length, class bytes,
    // count, ids), then silence with the socket open until the server stops.
    static ReplyPolicy stallAfter(Bytes classFile, std::vector<int32_t> ids, size_t sentBytes);

    // The bytes this policy sends (for the close kinds: those sent before closing).
    Bytes encode() const;
    bool closesAfter() const;
};

// What the server does once it has read the handshake. Its answer is the
// host id (4 bytes) followed by the configuration block; the faults send the
// first `prefix` bytes of that answer and then close or stall.
struct HandshakeFault {
    enum class Kind {
        None,
        CloseOnAccept,     // close at once, before reading anything
        CloseAfterPrefix,  // send `prefix` answer bytes, then close
        StallAfterPrefix,  // send `prefix` answer bytes, then send nothing more
    };
    Kind kind = Kind::None;
    size_t prefix = 0;

    static HandshakeFault none() { return {}; }
    static HandshakeFault closeOnAccept() { return {Kind::CloseOnAccept, 0}; }
    // Reads the handshake and closes without answering.
    static HandshakeFault closeBeforeHostId() { return {Kind::CloseAfterPrefix, 0}; }
    // k < 4 bytes of the host id, then close.
    static HandshakeFault closeInHostId(size_t k) { return {Kind::CloseAfterPrefix, k}; }
    // The host id and the first k bytes of the configuration block, then close.
    static HandshakeFault closeInConfig(size_t k) { return {Kind::CloseAfterPrefix, 4 + k}; }
    static HandshakeFault stallBeforeHostId() { return {Kind::StallAfterPrefix, 0}; }
    static HandshakeFault stallInConfig(size_t k) { return {Kind::StallAfterPrefix, 4 + k}; }
};

using ClassRequest = quvserver::ClassRequest;

// Everything seen on one connection. Fields fill in as bytes arrive.
struct ConnectionRecord {
    int index = 0;   // order of acceptance, from 0
    Bytes received;  // every byte received, in order (unless raw recording is off)
    bool handshakeReceived = false;
    int32_t magic = 0;  // as received, right or wrong
    std::string clientName;
    std::vector<ClassRequest> requests;
    int flushCount = 0;       // number of flush bytes received
    bool parseError = false;  // bytes that are not the protocol, or a cut-off message
    std::string parseErrorText;
    bool closedByServer = false;  // a fault closed it
    bool finished = false;        // served to the end (peer closed, fault, or stop)
    // Counts kept whether or not the requests and raw bytes are kept.
    std::string peer;                                   // "address:port" of the client
    size_t classesReceived = 0;                         // complete class requests
    size_t classesAnswered = 0;                         // replies sent in full
    size_t classesReplaced = 0;                         // of those, replies with new class bytes
    uint64_t bytesIn = 0;                               // every byte received
    uint64_t bytesOut = 0;                              // handshake answer and complete replies
    std::chrono::steady_clock::time_point startedAt{};  // when serving began
    std::chrono::steady_clock::time_point endedAt{};    // when the connection was closed

    bool flushReceived() const { return flushCount > 0; }
};

// Loads a whole file (e.g. a .class file); throws std::runtime_error.
Bytes loadClassFile(const std::string& path);

class TestServer {
  public:
    // Starts listening at once; throws std::runtime_error on failure.
    TestServer();
    // Listens on an IPv4 address and port (0: an ephemeral one). A class
    // request longer than maxClassLength is taken for garbage and closes the
    // connection.
    TestServer(const std::string& address, int port, size_t maxClassLength = size_t(512) << 20);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    void stop();

    // Settings: host id, configuration block and handshake fault apply to
    // connections accepted afterwards; policies to requests read afterwards.
    void setHostId(int32_t id);
    void setConfig(Bytes block);  // default: just the end code
    void setHandshakeFault(HandshakeFault f);
    // Overrides the handshake fault for the connection with this index only.
    void setHandshakeFaultFor(int connectionIndex, HandshakeFault f);
    void setPolicy(const std::string& className, ReplyPolicy p);
    void clearPolicies();
    void setDefaultPolicy(ReplyPolicy p);
    void setRecordRaw(bool on);  // default on; off saves memory in long runs
    // A slow but live server: every byte it sends goes alone, after this
    // pause (zero, the default: no pause). For connections accepted afterwards.
    void setTrickle(std::chrono::milliseconds perByte);
    // Closes the connection when the flush message arrives (default: reads on).
    void setCloseOnFlush(bool on);
    // Waits this long before each class reply (default none), as a remote server would.
    void setReplyDelay(std::chrono::milliseconds delay);
    // Called (from the engine's threads) with one line per event; verbose() prints to stderr.
    void setLog(std::function<void(const std::string&)> log);
    void setVerbose(bool on);

    // Hooks for tests that act as a server program. Each runs on an engine
    // thread, one call at a time per connection, outside the server's lock.
    struct Hooks {
        // The handshake was read and accepted; the record has the client name.
        std::function<void(const ConnectionRecord&)> handshake;
        // Chooses the reply to a request; nullopt leaves it to the policies.
        std::function<std::optional<ReplyPolicy>(int connection, const ClassRequest&)> answer;
        // The connection is closed; the record is complete.
        std::function<void(const ConnectionRecord&)> finished;
    };
    void setHooks(Hooks hooks);
    // Off: requests are counted but not kept. Default on.
    void setKeepRequests(bool on);
    // On: a finished connection's record is dropped after the finished hook,
    // so a long-running server keeps only the live ones; the record
    // accessors then see live connections only. Default off.
    void setForgetFinished(bool on);
    // A wrong magic number is recorded (magic, a protocol error) and closes
    // the connection.

    // Copies of the records, in order of acceptance.
    std::vector<ConnectionRecord> connections() const;
    ConnectionRecord connection(int index) const;  // throws std::out_of_range
    int accepted() const;
    int finishedCount() const;
    size_t totalRequests() const;

    // Bounded waits; true when the condition holds before the timeout.
    bool waitForConnections(int n, std::chrono::milliseconds timeout) const;
    bool waitForFinished(int n, std::chrono::milliseconds timeout) const;
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    bool waitUntil(const std::function<bool(const std::vector<ConnectionRecord>&)>& pred,
                   std::chrono::milliseconds timeout) const;

    // Closes a connection whose handshake is not complete in time (zero,
    // the default: no limit). For connections accepted afterwards.
    void setHandshakeLimit(std::chrono::milliseconds limit);
    quvserver::Engine& engine() { return *engine_; }

  private:
    struct Conn;
    class Scripts;
    class Pacer;
    void log(const std::string& line);
    bool logging() const;
    ReplyPolicy policyFor(const std::string& name);
    ConnectionRecord& recordFor(size_t index);  // with mu_ held
    void finishConnection(int index, bool closedByServer);

    std::unique_ptr<Scripts> scripts_;
    std::unique_ptr<Pacer> pacer_;  // stopped after the engine
    std::unique_ptr<quvserver::Engine> engine_;
    int port_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int32_t hostId_ = 1;
    Bytes config_{quvproto::kCfgEnd};
    HandshakeFault fault_;
    std::map<int, HandshakeFault> faultFor_;
    std::map<std::string, ReplyPolicy> policies_;
    ReplyPolicy defaultPolicy_;
    bool recordRaw_ = true;
    std::chrono::milliseconds trickle_{0};
    bool closeOnFlush_ = false;
    std::chrono::milliseconds replyDelay_{0};
    std::chrono::milliseconds handshakeLimit_{0};
    bool verbose_ = false;
    std::function<void(const std::string&)> log_;
    std::vector<ConnectionRecord> records_;  // by connection index, from recordBase_
    Hooks hooks_;
    bool keepRequests_ = true;
    bool forgetFinished_ = false;
    size_t recordBase_ = 0;       // index of records_[0]; dropped records come before it
    std::vector<bool> released_;  // by connection index: finished and dropped
};

}  // namespace quvtest
