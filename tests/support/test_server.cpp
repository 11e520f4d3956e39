/*
 * Plays the server end of the class protocol for tests: an engine handles the connections and
 * calls a handler, which records what arrived and answers from scripts set by the test. Settings,
 * records and the condition variable behind the wait functions share one mutex. Handshake settings
 * are copied when a connection is accepted, so they must be set before the client connects, while
 * reply policies and the reply delay are looked up for each class request. Hooks and the log
 * callback run with the mutex released and may call the server; wait predicates run with it held
 * and must not.
 */
#include "test_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "log_text.h"

namespace quvtest {

// ---------------------------------------------------------------------------
// Reply policies

ReplyPolicy ReplyPolicy::unchanged() { return ReplyPolicy{}; }

// The factories that cut off a replacement reply start from this one and then overwrite the kind,
// so encode() has the whole class and id list to cut from.
ReplyPolicy ReplyPolicy::replace(Bytes classFile, std::vector<int32_t> ids) {
    ReplyPolicy p;
    p.kind = Kind::Replace;
    p.classBytes = std::move(classFile);
    p.methodIds = std::move(ids);
    return p;
}

ReplyPolicy ReplyPolicy::error(std::string text) {
    // Checked here so that an overlong text fails while the test sets up its script, not when the
    // reply is encoded. Exactly 65535 bytes still pass.
    if (text.size() > 0xFFFF) throw std::length_error("error text longer than 65535 bytes");
    ReplyPolicy p;
    p.kind = Kind::Error;
    p.errorText = std::move(text);
    return p;
}

ReplyPolicy ReplyPolicy::negative(int32_t length) {
    ReplyPolicy p;
    p.kind = Kind::Negative;
    p.length = length;
    return p;
}

// The bytes go out without any framing. The reply neither closes nor stalls the connection, so it
// counts as answered but not as replaced.
ReplyPolicy ReplyPolicy::rawReply(Bytes bytes) {
    ReplyPolicy p;
    p.kind = Kind::Raw;
    p.raw = std::move(bytes);
    return p;
}

ReplyPolicy ReplyPolicy::closeAfterLength(Bytes classFile, std::vector<int32_t> ids) {
    ReplyPolicy p = replace(std::move(classFile), std::move(ids));
    p.kind = Kind::CloseAfterLength;
    return p;
}

ReplyPolicy ReplyPolicy::closeInBytes(Bytes classFile, std::vector<int32_t> ids, size_t sentBytes) {
    ReplyPolicy p = replace(std::move(classFile), std::move(ids));
    p.kind = Kind::CloseInBytes;
    // SIZE_MAX asks for half the class: 1001 bytes give a cut of 500. Larger requests are clamped,
    // so 5000 of a 1000-byte class gives 1000. The size is read from p because classFile has
    // already been moved from.
    p.cut =
        sentBytes == SIZE_MAX ? p.classBytes.size() / 2 : std::min(sentBytes, p.classBytes.size());
    return p;
}

ReplyPolicy ReplyPolicy::closeInIds(Bytes classFile, std::vector<int32_t> ids, size_t sentIds) {
    ReplyPolicy p = replace(std::move(classFile), std::move(ids));
    p.kind = Kind::CloseInIds;
    // Counts whole ids, not bytes. SIZE_MAX means half, rounded down, so 5 ids give a cut of 2.
    p.cut = sentIds == SIZE_MAX ? p.methodIds.size() / 2 : std::min(sentIds, p.methodIds.size());
    return p;
}

ReplyPolicy ReplyPolicy::stall() {
    ReplyPolicy p;
    p.kind = Kind::Stall;
    return p;
}

ReplyPolicy ReplyPolicy::stallAfter(Bytes classFile, std::vector<int32_t> ids, size_t sentBytes) {
    ReplyPolicy p = replace(std::move(classFile), std::move(ids));
    p.kind = Kind::StallAfter;
    // Unlike the closing kinds, this cut counts bytes of the whole reply, including the four
    // length bytes. It isn't clamped here; encode() limits it, so a huge value sends the full
    // reply and then stalls.
    p.cut = sentBytes;
    return p;
}

// Stalling kinds are left out because classRequest() handles them before it asks this.
bool ReplyPolicy::closesAfter() const {
    return kind == Kind::CloseAfterLength || kind == Kind::CloseInBytes || kind == Kind::CloseInIds;
}

Bytes ReplyPolicy::encode() const {
    // The cut-off kinds send the first part of the full replacement reply.
    auto prefix = [this](size_t n) {
        // The full reply is built first and then shortened, so its length field still announces
        // the whole class although the rest never follows. Encoding only the shortened class would
        // give a smaller but complete reply.
        Bytes full = quvproto::encodeReplacementReply(classBytes, methodIds);
        full.resize(std::min(n, full.size()));
        return full;
    };
    switch (kind) {
        case Kind::Unchanged:
            return quvproto::encodeUnchangedReply();
        case Kind::Replace:
            return quvproto::encodeReplacementReply(classBytes, methodIds);
        case Kind::CloseAfterLength:
            return prefix(4);
        case Kind::CloseInBytes:
            return prefix(4 + std::min(cut, classBytes.size()));
        case Kind::CloseInIds:
            // Skips the length, the class, the four bytes before the ids, and then the chosen ids.
            // With 100 class bytes, 3 ids and a cut of 1 this is 4 + 100 + 4 + 4 = 112 of 120
            // bytes.
            return prefix(4 + classBytes.size() + 4 + 4 * std::min(cut, methodIds.size()));
        case Kind::Error:
            return quvproto::encodeErrorReply(errorText);
        case Kind::Negative:
            return WireWriter().i32(length).take();
        case Kind::Raw:
            return raw;
        case Kind::Stall:
            return {};
        case Kind::StallAfter:
            return prefix(cut);
    }
    // Reached only when kind holds a value that the switch doesn't list.
    return {};
}

// Text for the log line of a class request. The cut is printed as stored, so for a stall it can
// exceed the size of the reply.
static std::string describe(const ReplyPolicy& p) {
    using K = ReplyPolicy::Kind;
    std::ostringstream os;
    switch (p.kind) {
        case K::Unchanged:
            os << "unchanged";
            break;
        case K::Replace:
            os << "replace " << p.classBytes.size() << " bytes, " << p.methodIds.size() << " ids";
            break;
        case K::Error:
            os << "error \"" << p.errorText << "\"";
            break;
        case K::Negative:
            os << "length " << p.length;
            break;
        case K::Raw:
            os << "raw " << p.raw.size() << " bytes";
            break;
        case K::CloseAfterLength:
            os << "close after length";
            break;
        case K::CloseInBytes:
            os << "close after " << p.cut << " class bytes";
            break;
        case K::CloseInIds:
            os << "close after " << p.cut << " ids";
            break;
        case K::Stall:
            os << "stall";
            break;
        case K::StallAfter:
            os << "stall after " << p.cut << " reply bytes";
            break;
    }
    return os.str();
}

Bytes loadClassFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    // Stream buffer iterators deliver every byte, whitespace included. The extra parentheses keep
    // the line from being parsed as a function declaration. An empty file gives an empty result.
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return b;
}

// ---------------------------------------------------------------------------
// Server

struct TestServer::Conn {
    // Settings copied at accept time, so a later setter call doesn't change the handshake of a
    // connection already open. Handler calls hold the object by shared pointer and read it without
    // the lock.
    int32_t hostId = 0;
    Bytes config;
    HandshakeFault fault;
    std::chrono::milliseconds trickle{0};
};

namespace {

std::string tagOf(const quvserver::ConnectionInfo& c) {
    return "conn " + std::to_string(c.index) + ": ";
}

std::string hex32(int32_t v) {
    char m[16];
    // The cast matches %X, which expects an unsigned value; -1 prints as 0xFFFFFFFF. Ten
    // characters and the terminator fit in the buffer.
    std::snprintf(m, sizeof m, "0x%08X", static_cast<uint32_t>(v));
    return m;
}

}  // namespace

// The engine's handler: keeps the records and answers by the scripts.
class TestServer::Scripts : public quvserver::Handler {
  public:
    explicit Scripts(TestServer& s) : s_(s) {}

    quvserver::Action accepted(const quvserver::ConnectionInfo& c) override {
        auto conn = std::make_shared<Conn>();
        {
            std::lock_guard<std::mutex> lock(s_.mu_);
            conn->hostId = s_.hostId_;
            conn->config = s_.config_;
            // A fault set for this index wins over the general one, even if its kind is None,
            // which lets a single connection behave normally.
            auto it = s_.faultFor_.find(c.index);
            conn->fault = it != s_.faultFor_.end() ? it->second : s_.fault_;
            conn->trickle = s_.trickle_;
            ConnectionRecord rec;
            rec.index = c.index;
            rec.peer = c.peer;
            rec.startedAt = std::chrono::steady_clock::now();
            // Grows the list so that this index has a slot, even if a lower index hasn't been
            // reported yet. With recordBase_ 3, two records and index 6, 2 + 3 <= 6 holds and the
            // new size is 6 + 1 - 3 = 4.
            if (s_.records_.size() + s_.recordBase_ <= static_cast<size_t>(c.index))
                s_.records_.resize(static_cast<size_t>(c.index) + 1 - s_.recordBase_);
            s_.recordFor(static_cast<size_t>(c.index)) = std::move(rec);
            s_.conns_[c.index] = conn;
            s_.cv_.notify_all();
        }
        // The record already exists at this point, so a test can wait for a connection that is
        // closed at once.
        if (conn->fault.kind == HandshakeFault::Kind::CloseOnAccept) {
            s_.log(tagOf(c) + "closing on accept");
            return quvserver::Action::send({}, quvserver::Action::Then::Close);
        }
        return {};
    }

    void badMagic(const quvserver::ConnectionInfo& c, int32_t magic) override {
        // Stores the value but leaves handshakeReceived untouched.
        update(c, [&](ConnectionRecord& r) { r.magic = magic; });
    }

    quvserver::Action handshake(const quvserver::ConnectionInfo& c,
                                const quvproto::Handshake& h) override {
        update(c, [&](ConnectionRecord& r) {
            r.handshakeReceived = true;
            r.magic = h.magic;
            r.clientName = h.clientName;
        });
        if (s_.logging()) {
            s_.log(tagOf(c) + "handshake magic " + hex32(h.magic) + " client \"" +
                   quvserver::escapeText(h.clientName) + "\"");
        }
        // A wrong magic is only recorded here; the answer below is still built and returned.
        if (h.magic != quvproto::kMagic) protocolError(c, "bad magic");
        std::function<void(const ConnectionRecord&)> hook;
        ConnectionRecord copy;
        std::shared_ptr<Conn> conn;
        {
            std::lock_guard<std::mutex> lock(s_.mu_);
            hook = s_.hooks_.handshake;
            // The hook gets a snapshot taken after the update above, and the copy is skipped when
            // there is no hook.
            if (hook) copy = s_.recordFor(static_cast<size_t>(c.index));
            // Relies on accepted() having stored the entry and on finishConnection() not having
            // erased it yet.
            conn = s_.conns_[c.index];
        }
        if (hook) hook(copy);

        Bytes answer = quvproto::encodeHostId(conn->hostId);
        answer.insert(answer.end(), conn->config.begin(), conn->config.end());
        quvserver::Action a;
        a.trickle = conn->trickle;
        if (conn->fault.kind != HandshakeFault::Kind::None) {
            // The prefix counts from the start of the host id and runs on into the config block.
            // One longer than the answer sends all of it before the close or stall. These cut
            // answers set no sent callback, so they don't add to bytesOut.
            answer.resize(std::min(answer.size(), conn->fault.prefix));
            bool close = conn->fault.kind == HandshakeFault::Kind::CloseAfterPrefix;
            s_.log(tagOf(c) + (close ? "closing after " : "stalling after ") +
                   std::to_string(answer.size()) + " answer bytes");
            a.bytes = std::move(answer);
            a.then = close ? quvserver::Action::Then::Close : quvserver::Action::Then::Stall;
            return a;
        }
        // Taken before the move below empties the answer. The callback captures c by value because
        // it can run after this call has returned.
        const size_t n = answer.size();
        a.bytes = std::move(answer);
        a.sent = [this, c, n] { update(c, [n](ConnectionRecord& r) { r.bytesOut += n; }); };
        return a;
    }

    quvserver::Action classRequest(const quvserver::ConnectionInfo& c,
                                   quvserver::ClassRequest&& req) override {
        // Name and length are copied now because req may be moved into the record before they are
        // used again.
        const std::string name = req.name;
        const int32_t length = req.length;
        std::function<std::optional<ReplyPolicy>(int, const ClassRequest&)> hook;
        std::shared_ptr<Conn> conn;
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> lock(s_.mu_);
            hook = s_.hooks_.answer;
            conn = s_.conns_[c.index];
            delay = s_.replyDelay_;
        }
        std::optional<ReplyPolicy> chosen;
        // Runs before the request is recorded, while req is still intact. A test woken by
        // waitForRequests() therefore knows that the hook has already returned for that request.
        if (hook) chosen = hook(c.index, req);
        update(c, [&](ConnectionRecord& r) {
            ++r.classesReceived;
            // With keeping off, the request still counts in classesReceived, but totalRequests()
            // and waitForRequests() don't see it.
            if (s_.keepRequests_) r.requests.push_back(std::move(req));
        });
        // The hook's choice comes first, then the policy for this class name, then the default
        // policy.
        ReplyPolicy p = chosen ? std::move(*chosen) : s_.policyFor(name);
        if (s_.logging()) {
            s_.log(tagOf(c) + "class " + quvserver::escapeText(name) + " (" +
                   std::to_string(length) + " bytes) -> " + describe(p));
        }
        quvserver::Action a;
        a.trickle = conn->trickle;
        // Returns before the delay is set, since no bytes are due.
        if (p.kind == ReplyPolicy::Kind::Stall) {
            a.then = quvserver::Action::Then::Stall;
            return a;
        }
        a.bytes = p.encode();
        a.delay = delay;
        if (p.kind == ReplyPolicy::Kind::StallAfter) {
            a.then = quvserver::Action::Then::Stall;
        } else if (p.closesAfter()) {
            a.then = quvserver::Action::Then::Close;
        } else {
            const size_t n = a.bytes.size();
            const bool replaced = p.kind == ReplyPolicy::Kind::Replace;
            // Only replies that neither stall nor close get here, so bytesOut and classesAnswered
            // leave out the cut-off ones. Error, negative and raw replies count as answered but
            // not as replaced.
            a.sent = [this, c, n, replaced] {
                update(c, [&](ConnectionRecord& r) {
                    r.bytesOut += n;
                    ++r.classesAnswered;
                    if (replaced) ++r.classesReplaced;
                });
            };
        }
        return a;
    }

    quvserver::Action flush(const quvserver::ConnectionInfo& c) override {
        update(c, [](ConnectionRecord& r) { ++r.flushCount; });
        s_.log(tagOf(c) + "flush");
        bool closeNow;
        {
            std::lock_guard<std::mutex> lock(s_.mu_);
            // Read at each flush, so a change also affects connections that are already open.
            closeNow = s_.closeOnFlush_;
        }
        return closeNow ? quvserver::Action::send({}, quvserver::Action::Then::Close)
                        : quvserver::Action{};
    }

    void received(const quvserver::ConnectionInfo& c, const uint8_t* p, size_t n) override {
        std::lock_guard<std::mutex> lock(s_.mu_);
        ConnectionRecord& rec = s_.recordFor(static_cast<size_t>(c.index));
        rec.bytesIn += n;
        // Only bytes arriving while recording is on are kept; bytesIn counts them in either case.
        if (s_.recordRaw_) rec.received.insert(rec.received.end(), p, p + n);
        s_.cv_.notify_all();
    }

    void protocolError(const quvserver::ConnectionInfo& c, const std::string& why) override {
        update(c, [&](ConnectionRecord& r) {
            // The first error is kept, as later ones may merely follow from it. Each one is still
            // logged.
            if (!r.parseError) {
                r.parseError = true;
                r.parseErrorText = why;
            }
        });
        s_.log(tagOf(c) + "protocol error: " + quvserver::escapeText(why));
    }

    void finished(const quvserver::ConnectionInfo& c, bool closedByServer) override {
        s_.log(tagOf(c) + (closedByServer ? "closed by server" : "finished"));
        s_.finishConnection(c.index, closedByServer);
    }

    void log(const std::string& line) override { s_.log(line); }

  private:
    // Runs f under the server's mutex and wakes the waiters. That mutex isn't recursive, so f must
    // not call log() or any other method that locks it.
    void update(const quvserver::ConnectionInfo& c,
                const std::function<void(ConnectionRecord&)>& f) {
        std::lock_guard<std::mutex> lock(s_.mu_);
        f(s_.recordFor(static_cast<size_t>(c.index)));
        s_.cv_.notify_all();
    }

    TestServer& s_;
};

TestServer::TestServer() : TestServer("127.0.0.1", 0) {}

// The handler is created before the engine, which is given a reference to it. The port is read
// back afterwards because port 0 lets the system pick a free one.
TestServer::TestServer(const std::string& address, int port) : scripts_(new Scripts(*this)) {
    quvserver::EngineOptions o;
    o.address = address;
    o.port = port;
    o.maxConnections = 100000;
    engine_ = std::make_unique<quvserver::Engine>(o, *scripts_);
    port_ = engine_->port();
}

// Stops the engine while the members its handler uses still exist. If the test has already called
// stop(), the engine's stop() runs a second time.
TestServer::~TestServer() { stop(); }

void TestServer::stop() { engine_->stop(); }

// The caller must hold mu_, and the index must belong to a record still kept, as nothing is
// checked. With recordBase_ 3, index 5 is records_[2]. The reference must not outlive the lock,
// since the vector can grow or shrink.
ConnectionRecord& TestServer::recordFor(size_t index) { return records_[index - recordBase_]; }

// Works in two locked steps with the hook between them. The first marks the record finished and
// wakes waiters, so a waiting test can continue before the hook has run. The second drops the
// data, so the hook's copy still holds the requests and raw bytes.
void TestServer::finishConnection(int index, bool closedByServer) {
    const size_t idx = static_cast<size_t>(index);
    std::function<void(const ConnectionRecord&)> hook;
    ConnectionRecord copy;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ConnectionRecord& r = recordFor(idx);
        r.closedByServer = closedByServer;
        r.finished = true;
        r.endedAt = std::chrono::steady_clock::now();
        hook = hooks_.finished;
        if (hook) copy = r;
        cv_.notify_all();
    }
    if (hook) hook(copy);

    std::lock_guard<std::mutex> lock(mu_);
    conns_.erase(index);
    if (!forgetFinished_) return;
    // Drop what the record holds at once; the record itself goes when every
    // connection accepted before it has finished too, so indexes stay valid.
    ConnectionRecord& r = recordFor(idx);
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity.
    Bytes().swap(r.received);
    std::vector<ClassRequest>().swap(r.requests);
    // Indexed by connection number, not by position in records_, so it is never shifted when
    // records go.
    if (released_.size() <= idx) released_.resize(idx + 1, false);
    released_[idx] = true;
    size_t done = 0;
    // Counts the released records at the front. With connections 0, 1 and 2, if 1 finishes first
    // nothing is removed; when 0 finishes, two go, recordBase_ becomes 2 and connection 2 is at
    // position 0.
    while (done < records_.size() && recordBase_ + done < released_.size() &&
           released_[recordBase_ + done])
        ++done;
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(done));
    recordBase_ += done;
    cv_.notify_all();
}

// Replaces all hooks together. A hook copied by a handler call just before this can still run
// afterwards.
void TestServer::setHooks(Hooks hooks) {
    std::lock_guard<std::mutex> lock(mu_);
    hooks_ = std::move(hooks);
}

void TestServer::setKeepRequests(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    keepRequests_ = on;
}

// Turn this on before the first connection finishes. One that finished earlier is never marked
// released, so its record stays and holds back the removal of all later ones.
void TestServer::setForgetFinished(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    forgetFinished_ = on;
}

void TestServer::setCloseOnBadMagic(bool on) { engine_->setCloseOnBadMagic(on); }

void TestServer::setMaxClassLength(size_t bytes) { engine_->setMaxClassLength(bytes); }

void TestServer::setHandshakeLimit(std::chrono::milliseconds limit) {
    engine_->setHandshakeLimit(limit);
}

// The callback is copied and called without the lock, so it may use the server's methods. Callback
// and stderr output are independent, and both can be active.
void TestServer::log(const std::string& line) {
    std::function<void(const std::string&)> f;
    bool verbose;
    {
        std::lock_guard<std::mutex> lock(mu_);
        f = log_;
        verbose = verbose_;
    }
    if (f) f(line);
    if (verbose) std::fprintf(stderr, "[test-server] %s\n", line.c_str());
}

// Lets the handler skip building the longer log lines when nobody reads them.
bool TestServer::logging() const {
    std::lock_guard<std::mutex> lock(mu_);
    return verbose_ || static_cast<bool>(log_);
}

// Returns a copy, so changing the policies doesn't affect a reply being prepared.
ReplyPolicy TestServer::policyFor(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = policies_.find(name);
    return it != policies_.end() ? it->second : defaultPolicy_;
}

void TestServer::setHostId(int32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    hostId_ = id;
}

void TestServer::setConfig(Bytes block) {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = std::move(block);
}

void TestServer::setHandshakeFault(HandshakeFault f) {
    std::lock_guard<std::mutex> lock(mu_);
    fault_ = f;
}

// The connection need not exist yet, but the fault must be set before it is accepted.
void TestServer::setHandshakeFaultFor(int connectionIndex, HandshakeFault f) {
    std::lock_guard<std::mutex> lock(mu_);
    faultFor_[connectionIndex] = f;
}

void TestServer::setPolicy(const std::string& className, ReplyPolicy p) {
    std::lock_guard<std::mutex> lock(mu_);
    policies_[className] = std::move(p);
}

// Leaves the default policy and the answer hook in place.
void TestServer::clearPolicies() {
    std::lock_guard<std::mutex> lock(mu_);
    policies_.clear();
}

void TestServer::setDefaultPolicy(ReplyPolicy p) {
    std::lock_guard<std::mutex> lock(mu_);
    defaultPolicy_ = std::move(p);
}

// Applies to class replies only, from the next request on, and not to the handshake answer.
void TestServer::setReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mu_);
    replyDelay_ = delay;
}

void TestServer::setRecordRaw(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    recordRaw_ = on;
}

// Fixed for each connection when it is accepted, then used for its handshake answer and its class
// replies.
void TestServer::setTrickle(std::chrono::milliseconds perByte) {
    std::lock_guard<std::mutex> lock(mu_);
    trickle_ = perByte;
}

void TestServer::setCloseOnFlush(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    closeOnFlush_ = on;
}

void TestServer::setLog(std::function<void(const std::string&)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    log_ = std::move(f);
}

void TestServer::setVerbose(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    verbose_ = on;
}

// Positions in the copy equal connection indexes only while no finished record has been dropped.
std::vector<ConnectionRecord> TestServer::connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
}

ConnectionRecord TestServer::connection(int index) const {
    std::lock_guard<std::mutex> lock(mu_);
    // Rejects negative, dropped and not yet accepted indexes. With recordBase_ 2 and three
    // records, 2 to 4 are valid.
    if (index < 0 || static_cast<size_t>(index) < recordBase_ ||
        static_cast<size_t>(index) - recordBase_ >= records_.size())
        throw std::out_of_range("no connection " + std::to_string(index));
    return records_[static_cast<size_t>(index) - recordBase_];
}

// Asks the engine, so connections whose records were dropped don't lower this number as they do
// finishedCount().
int TestServer::accepted() const { return engine_->accepted(); }

int TestServer::finishedCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(
        std::count_if(records_.begin(), records_.end(), [](auto& r) { return r.finished; }));
}

size_t TestServer::totalRequests() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (auto& r : records_) n += r.requests.size();
    return n;
}

bool TestServer::waitUntil(const std::function<bool(const std::vector<ConnectionRecord>&)>& pred,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before the first sleep and after each wake-up. On time-out its final
    // result is returned, so a condition met at the last moment still counts.
    return cv_.wait_for(lock, timeout, [&] { return pred(records_); });
}

bool TestServer::waitForConnections(int n, std::chrono::milliseconds timeout) const {
    return waitUntil([n](auto& rs) { return static_cast<int>(rs.size()) >= n; }, timeout);
}

bool TestServer::waitForFinished(int n, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [n](auto& rs) {
            return std::count_if(rs.begin(), rs.end(), [](auto& r) { return r.finished; }) >= n;
        },
        timeout);
}

// Counts stored requests, so it needs keeping to be on and loses those of finished connections
// when these are being forgotten.
bool TestServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [n](auto& rs) {
            size_t k = 0;
            for (auto& r : rs) k += r.requests.size();
            return k >= n;
        },
        timeout);
}

}  // namespace quvtest
