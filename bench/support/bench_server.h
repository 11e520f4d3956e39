// The benchmarks' instrumentation server on 127.0.0.1: the server engine with
// a handler that answers every class unchanged, or instrumented (the class's
// own bytes back, with the given ids), or with fixed bytes for some classes,
// optionally after a delay, and counts what it serves.
//
//   bench::BenchServer server({/* host id */ 3, ConfigBlock().skipCore(1).end().bytes()});
//   cmd.jvmArgs = bench::agentArgs(server.port());
//   ... run the JVM ...
//   server.waitForFinished(1, std::chrono::seconds(10));
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "protocol/codec.h"

namespace bench {

using Bytes = std::vector<uint8_t>;
using ConfigBlock = quvproto::ConfigBlock;
using ClassRequest = quvserver::ClassRequest;

struct ServerSetup {
    int32_t hostId = 1;
    Bytes config{quvproto::kCfgEnd};
    std::chrono::milliseconds replyDelay{0};  // before each class reply
    bool keepRequests = false;                // keep every request (name and bytes)
};

class BenchServer : private quvserver::Handler {
  public:
    // Listens on an ephemeral port at once; throws std::runtime_error.
    explicit BenchServer(ServerSetup setup = {});
    ~BenchServer() override;
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;

    int port() const;

    // Every class answered unchanged (the default), or with its own bytes and
    // these ids; for requests read afterwards.
    void answerUnchanged();
    void answerInstrumented(std::vector<int32_t> ids);
    // This class answered with these bytes and ids, whatever the above says.
    void replace(const std::string& name, Bytes classFile, std::vector<int32_t> ids);

    int accepted() const;
    bool waitForFinished(int n, std::chrono::milliseconds timeout) const;
    // A connection that sent bytes which are not the protocol.
    bool protocolError(int connection) const;
    // The requests of a connection, in order (with keepRequests).
    std::vector<ClassRequest> requests(int connection) const;

  private:
    quvserver::Action handshake(const quvserver::ConnectionInfo&,
                                const quvproto::Handshake&) override;
    quvserver::Action classRequest(const quvserver::ConnectionInfo& c,
                                   ClassRequest&& request) override;
    void protocolError(const quvserver::ConnectionInfo& c, const std::string& why) override;
    void finished(const quvserver::ConnectionInfo&, bool) override;

    const ServerSetup setup_;
    const Bytes handshakeAnswer_;
    const Bytes unchangedReply_;
    std::atomic<bool> instrumented_{false};

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<int32_t> ids_;
    std::map<std::string, Bytes> replies_;  // encoded, by class name
    std::map<int, std::vector<ClassRequest>> requests_;
    std::set<int> protocolErrors_;
    int finished_ = 0;

    // The replies' delay: timers on a thread of their own, answered through Engine::act.
    boost::asio::io_context delays_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> delaysWork_;
    std::thread delaysThread_;

    std::unique_ptr<quvserver::Engine> engine_;  // last: stopped before the rest goes
};

}  // namespace bench
