// quv-server's handler: the configuration, then each class answered from
// the snapshot of --classes (or unchanged), recorded into --record; one log
// line when a JVM connects and one when it finishes. The demo serves with it
// too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "class_files.h"
#include "engine.h"
#include "options.h"

namespace quvserver {

using Say = std::function<void(const std::string&)>;

// What decides the answers, as one JVM's connection gets it at its
// handshake: the configuration block (with the database id) and the
// snapshot of --classes it is answered from. A reload makes a new one;
// connections made before keep theirs, so that each JVM's answers agree
// with the id its cache keeps them under.
struct Setup {
    std::shared_ptr<const ClassTree> tree;  // null: every class unchanged
    std::string dbId;
    Bytes config;
};

// The working set sent when none is given: the mode and the options that
// change the answers, for the agent to keep beside its cache (for example
// "--classes /srv/instr, skip core").
std::string derivedWorkingSet(const Options& o);

// The database id that keys the agents' caches: a digest of everything that
// decides the answers (the mode, the configuration options, the classes served).
std::string derivedDbId(const Options& o, const ClassTree* tree);

std::shared_ptr<const Setup> makeSetup(const Options& o, std::shared_ptr<const ClassTree> tree);

// Reads --classes, says what it skipped; throws std::runtime_error (also when
// it overlaps --record).
std::shared_ptr<const ClassTree> readTree(const Options& o, const Say& say);

// What one connection did: kept with the connection, for its closing line.
struct Stats : ConnectionState {
    std::string peer;
    bool handshake = false;
    std::string clientName;
    std::string error;  // the protocol error it was closed for
    std::string limit;  // the limit it was closed for
    std::shared_ptr<const Setup> setup;
    size_t classesReceived = 0;
    size_t classesAnswered = 0;
    size_t classesReplaced = 0;
    bool flushed = false;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();
};

class Service : public Handler {
  public:
    // The options must outlive the service; lines go to say.
    Service(const Options& o, std::shared_ptr<const Setup> setup, Say say);

    std::shared_ptr<const Setup> setup() const;
    // For connections made from now on.
    void setSetup(std::shared_ptr<const Setup> s);
    // Called with each connection's figures once it has finished (after its line).
    void onFinished(std::function<void(int index, const Stats&)> f) {
        finishedHook_ = std::move(f);
    }

    std::unique_ptr<ConnectionState> open(const ConnectionInfo& c) override;
    Action handshake(const ConnectionInfo& c, const quvproto::Handshake& h) override;
    Action classRequest(const ConnectionInfo& c, ClassRequest&& req) override;
    Action flush(const ConnectionInfo& c) override;
    void received(const ConnectionInfo& c, const uint8_t*, size_t n) override;
    void protocolError(const ConnectionInfo& c, const std::string& why) override;
    void overLimit(const ConnectionInfo& c, const std::string& why) override;
    void finished(const ConnectionInfo& c, bool closedByServer) override;
    void log(const std::string& line) override { say_(line); }

  private:
    const Options& o_;
    const Say say_;
    std::function<void(int, const Stats&)> finishedHook_;
    mutable std::mutex mu_;  // setup_ only: the rest lives with each connection
    std::shared_ptr<const Setup> setup_;
};

}  // namespace quvserver
