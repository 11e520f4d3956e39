#include "test_server.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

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

// What the scripts keep for one connection (the engine owns it with the connection).
struct TestServer::Conn : quvserver::ConnectionState {
    int32_t hostId = 0;
    Bytes config;
    HandshakeFault fault;
    std::chrono::milliseconds trickle{0};
    Bytes head;  // the first bytes received, up to the magic number
};

// Runs the scripts' pauses (a reply's delay, a trickle, the handshake time
// limit) on a thread of its own; what they send goes through Engine::act.
class TestServer::Pacer {
  public:
    Pacer() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Pacer() { stop(); }

    void after(std::chrono::milliseconds pause, std::function<void()> f) {
        auto timer = std::make_shared<boost::asio::steady_timer>(io_, pause);
        timer->async_wait([timer, f = std::move(f)](const boost::system::error_code& ec) {
            if (!ec) f();
        });
    }

    void stop() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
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

    std::unique_ptr<quvserver::ConnectionState> open(const quvserver::ConnectionInfo& c) override {
        auto conn = std::make_unique<Conn>();
        std::lock_guard<std::mutex> lock(s_.mu_);
        conn->hostId = s_.hostId_;
        conn->config = s_.config_;
        auto it = s_.faultFor_.find(c.index);
        conn->fault = it != s_.faultFor_.end() ? it->second : s_.fault_;
        conn->trickle = s_.trickle_;
        return conn;
    }

    quvserver::Action accepted(const quvserver::ConnectionInfo& c) override {
        Conn& conn = connOf(c);
        std::chrono::milliseconds limit;
        {
            std::lock_guard<std::mutex> lock(s_.mu_);
            limit = s_.handshakeLimit_;
            ConnectionRecord rec;
            rec.index = c.index;
            rec.peer = c.peer;
            rec.startedAt = std::chrono::steady_clock::now();
            if (s_.records_.size() + s_.recordBase_ <= static_cast<size_t>(c.index))
                s_.records_.resize(static_cast<size_t>(c.index) + 1 - s_.recordBase_);
            s_.recordFor(static_cast<size_t>(c.index)) = std::move(rec);
            s_.cv_.notify_all();
        }
        if (conn.fault.kind == HandshakeFault::Kind::CloseOnAccept) {
            s_.log(tagOf(c) + "closing on accept");
            return quvserver::Action::send({}, quvserver::Action::Then::Close);
        }
        if (limit.count() > 0) closeWithoutHandshake(c.index, limit);
        return {};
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
        std::function<void(const ConnectionRecord&)> hook;
        ConnectionRecord copy;
        {
            std::lock_guard<std::mutex> lock(s_.mu_);
            hook = s_.hooks_.handshake;
            if (hook) copy = s_.recordFor(static_cast<size_t>(c.index));
        }
        if (hook) hook(copy);

        const Conn& conn = connOf(c);
        Bytes answer = quvproto::encodeHostId(conn.hostId);
        answer.insert(answer.end(), conn.config.begin(), conn.config.end());
        if (conn.fault.kind != HandshakeFault::Kind::None) {
            answer.resize(std::min(answer.size(), conn.fault.prefix));
            bool close = conn.fault.kind == HandshakeFault::Kind::CloseAfterPrefix;
            s_.log(tagOf(c) + (close ? "closing after " : "stalling after ") +
                   std::to_string(answer.size()) + " answer bytes");
            return paced(c, std::move(answer),
                         close ? quvserver::Action::Then::Close : quvserver::Action::Then::Wait,
                         nullptr, std::chrono::milliseconds(0));
        }
        const size_t n = answer.size();
        return paced(
            c, std::move(answer), quvserver::Action::Then::Continue,
            [this, c, n] { update(c, [n](ConnectionRecord& r) { r.bytesOut += n; }); },
            std::chrono::milliseconds(0));
    }

    quvserver::Action classRequest(const quvserver::ConnectionInfo& c,
                                   quvserver::ClassRequest&& req) override {
        const std::string name = req.name;
        const int32_t length = req.length;
        std::function<std::optional<ReplyPolicy>(int, const ClassRequest&)> hook;
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> lock(s_.mu_);
            hook = s_.hooks_.answer;
            delay = s_.replyDelay_;
        }
        std::optional<ReplyPolicy> chosen;
        if (hook) chosen = hook(c.index, req);
        update(c, [&](ConnectionRecord& r) {
            ++r.classesReceived;
            if (s_.keepRequests_) r.requests.push_back(std::move(req));
        });
        ReplyPolicy p = chosen ? std::move(*chosen) : s_.policyFor(name);
        if (s_.logging()) {
            s_.log(tagOf(c) + "class " + quvserver::escapeText(name) + " (" +
                   std::to_string(length) + " bytes) -> " + describe(p));
        }
        using Then = quvserver::Action::Then;
        if (p.kind == ReplyPolicy::Kind::Stall) return quvserver::Action::send({}, Then::Wait);
        Bytes bytes = p.encode();
        if (p.kind == ReplyPolicy::Kind::StallAfter)
            return paced(c, std::move(bytes), Then::Wait, nullptr, delay);
        if (p.closesAfter()) return paced(c, std::move(bytes), Then::Close, nullptr, delay);
        const size_t n = bytes.size();
        const bool replaced = p.kind == ReplyPolicy::Kind::Replace;
        return paced(
            c, std::move(bytes), Then::Continue,
            [this, c, n, replaced] {
                update(c, [&](ConnectionRecord& r) {
                    r.bytesOut += n;
                    ++r.classesAnswered;
                    if (replaced) ++r.classesReplaced;
                });
            },
            delay);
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
        // The magic number as it came, right or wrong.
        Conn& conn = connOf(c);
        const size_t take = std::min(n, 4 - std::min<size_t>(conn.head.size(), 4));
        conn.head.insert(conn.head.end(), p, p + take);
        std::lock_guard<std::mutex> lock(s_.mu_);
        ConnectionRecord& rec = s_.recordFor(static_cast<size_t>(c.index));
        if (take > 0 && conn.head.size() == 4) {
            rec.magic =
                static_cast<int32_t>(uint32_t(conn.head[0]) << 24 | uint32_t(conn.head[1]) << 16 |
                                     uint32_t(conn.head[2]) << 8 | conn.head[3]);
        }
        rec.bytesIn += n;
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
    static Conn& connOf(const quvserver::ConnectionInfo& c) { return static_cast<Conn&>(*c.state); }

    // The bytes, sent at once, or after the delay and each byte alone after
    // the connection's trickle pause; then what `then` says.
    quvserver::Action paced(const quvserver::ConnectionInfo& c, Bytes bytes,
                            quvserver::Action::Then then, std::function<void()> sent,
                            std::chrono::milliseconds delay) {
        const std::chrono::milliseconds trickle = connOf(c).trickle;
        quvserver::Action whole = quvserver::Action::send(std::move(bytes), then);
        whole.sent = std::move(sent);
        if (delay.count() == 0 && trickle.count() == 0) return whole;
        paceOut(c.index, std::make_shared<quvserver::Action>(std::move(whole)), 0, delay + trickle,
                trickle);
        return quvserver::Action::send({}, quvserver::Action::Then::Wait);
    }

    // Sends byte `at` of the action (all of it without a trickle) after the pause.
    void paceOut(int index, std::shared_ptr<quvserver::Action> whole, size_t at,
                 std::chrono::milliseconds pause, std::chrono::milliseconds trickle) {
        s_.pacer_->after(pause, [this, index, whole, at, trickle] {
            const bool last = trickle.count() == 0 || at + 1 >= whole->bytes.size();
            if (last) {
                quvserver::Action rest = std::move(*whole);
                rest.bytes.erase(rest.bytes.begin(),
                                 rest.bytes.begin() +
                                     static_cast<std::ptrdiff_t>(std::min(at, rest.bytes.size())));
                s_.engine_->act(index, std::move(rest));
                return;
            }
            s_.engine_->act(
                index, quvserver::Action::send({whole->bytes[at]}, quvserver::Action::Then::Wait));
            paceOut(index, whole, at + 1, trickle, trickle);
        });
    }

    // Closes the connection when it has sent no handshake within the limit.
    void closeWithoutHandshake(int index, std::chrono::milliseconds limit) {
        s_.pacer_->after(limit, [this, index, limit] {
            char text[96];
            std::snprintf(text, sizeof text, "no handshake within %.1f s",
                          std::chrono::duration<double>(limit).count());
            {
                std::lock_guard<std::mutex> lock(s_.mu_);
                const size_t idx = static_cast<size_t>(index);
                if (idx < s_.recordBase_ || idx - s_.recordBase_ >= s_.records_.size()) return;
                ConnectionRecord& r = s_.recordFor(idx);
                if (r.handshakeReceived || r.finished) return;
                if (!r.parseError) {
                    r.parseError = true;
                    r.parseErrorText = text;
                }
                s_.cv_.notify_all();
            }
            s_.log("conn " + std::to_string(index) + ": protocol error: " + text);
            s_.engine_->act(index, quvserver::Action::send({}, quvserver::Action::Then::Close));
        });
    }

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

TestServer::TestServer(const std::string& address, int port, size_t maxClassLength)
    : scripts_(new Scripts(*this)), pacer_(new Pacer) {
    quvserver::EngineOptions o;
    o.address = address;
    o.port = port;
    o.maxConnections = 100000;
    o.maxClassLength = maxClassLength;
    engine_ = std::make_unique<quvserver::Engine>(o, *scripts_);
    port_ = engine_->port();
}

// Stops the engine while the members its handler uses still exist. If the test has already called
// stop(), the engine's stop() runs a second time.
TestServer::~TestServer() { stop(); }

void TestServer::stop() {
    engine_->stop();
    pacer_->stop();
}

// The caller must hold mu_, and the index must belong to a record still kept, as nothing is
// checked. With recordBase_ 3, index 5 is records_[2]. The reference must not outlive the lock,
// since the vector can grow or shrink.
ConnectionRecord& TestServer::recordFor(size_t index) { return records_[index - recordBase_]; }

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
    if (!forgetFinished_) return;
    // Drop what the record holds at once; the record itself goes when every
    // connection accepted before it has finished too, so indexes stay valid.
    ConnectionRecord& r = recordFor(idx);
    Bytes().swap(r.received);
    std::vector<ClassRequest>().swap(r.requests);
    if (released_.size() <= idx) released_.resize(idx + 1, false);
    released_[idx] = true;
    size_t done = 0;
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

void TestServer::setHandshakeLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(mu_);
    handshakeLimit_ = limit;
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
