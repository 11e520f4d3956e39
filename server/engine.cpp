#include "engine.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quvserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr auto kFirstBackOff = std::chrono::milliseconds(50);
constexpr auto kLastBackOff = std::chrono::milliseconds(1000);

// Bytes read go here first; the complete messages are taken from here, and
// only the start of an unfinished one is appended to the connection's
// buffer, so that an idle connection holds no receive buffer and a request
// that arrives whole is not copied there.
thread_local uint8_t readChunk[kReadChunk];
// The class bytes handed to the handler, in storage kept from one request
// to the next on this thread (up to kReadChunk of it).
thread_local Bytes spareClassBytes;

// One context a thread: a connection lives on one of them, so that its
// request is read, answered and written on the thread that saw it arrive,
// with no hand-off to another thread and no strand. Each context's reactor
// (a few descriptors) is made here, so that a system short of descriptors
// gives fewer contexts (the reason in *why) instead of failing later.
std::vector<std::unique_ptr<asio::io_context>> contexts(int n, std::string* why) {
    std::vector<std::unique_ptr<asio::io_context>> all;
    for (int i = 0; i < std::max(1, n); ++i) {
        try {
            auto io = std::make_unique<asio::io_context>(1);
            asio::steady_timer reactor(*io);  // makes the reactor, which keeps it
            all.push_back(std::move(io));
        } catch (const std::exception& e) {
            if (all.empty()) throw std::runtime_error(std::string("cannot serve: ") + e.what());
            *why = e.what();
            break;
        }
    }
    return all;
}

std::string textOf(const tcp::endpoint& e) {
    return e.address().to_string() + ":" + std::to_string(e.port());
}

// True for errors that leave the pending connection in the backlog, where an immediate retry would
// fail again and spin. ENFILE is compared by number because asio has no name for the system-wide
// limit.
bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory
#ifdef ENFILE
           || ec == boost::system::error_code(ENFILE, boost::system::system_category())
#endif
        ;
}

}  // namespace

class Engine::Impl {
  public:
    Impl(EngineOptions o, Handler& h);
    ~Impl() { stop(); }

    class Conn;

    void startAccept();
    void onAccept(const boost::system::error_code& ec, tcp::socket socket);
    void remove(int index, const std::string& address);
    void act(int index, Action action);
    void stop();

    EngineOptions options;
    Handler& handler;
    std::string threadError;                             // why fewer threads serve than asked
    std::vector<std::unique_ptr<asio::io_context>> ios;  // one for each thread
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
    size_t nextContext = 0;  // of the next connection, round the running threads
    asio::strand<asio::io_context::executor_type> acceptStrand;  // every use of the acceptor
    tcp::acceptor acceptor;
    asio::steady_timer backOff;
    std::chrono::milliseconds backOffDelay{0};
    std::vector<std::thread> threads;
    int port = 0;
    tcp::endpoint acceptedPeer;  // filled by each accept, on the acceptor's strand
    std::atomic<size_t> buffered{0};

    mutable std::mutex mu;
    bool stopping = false;
    int nextIndex = 0;
    size_t refusedCount = 0;
    std::map<int, std::shared_ptr<Conn>> open;
    std::map<std::string, size_t> openFrom;  // by peer address
};

class Engine::Impl::Conn : public std::enable_shared_from_this<Conn> {
  public:
    enum class State { Handshake, Ready, Waiting, Lingering, Done };

    Conn(Impl& engine, tcp::socket s, ConnectionInfo i, std::string address)
        : e_(engine),
          sock_(std::move(s)),
          deadline_(sock_.get_executor()),
          info_(std::move(i)),
          address_(std::move(address)) {}

    const ConnectionInfo& info() const { return info_; }

    // Starts serving on the connection's own strand.
    void begin() {
        // Posted rather than called, because the caller is on the accept strand and start() must
        // run on this connection's strand.
        auto self = shared_from_this();
        asio::post(sock_.get_executor(), [self] { self->start(); });
    }

    void start() {
        boost::system::error_code ec;
        sock_.non_blocking(true, ec);
        sock_.set_option(tcp::no_delay(true), ec);
        handlerState_ = e_.handler.open(info_);
        info_.state = handlerState_.get();
        Action a = e_.handler.accepted(info_);
        const std::chrono::milliseconds limit = e_.options.handshakeLimit;
        if (a.then == Action::Then::Continue && limit.count() > 0) {
            auto self = shared_from_this();
            deadline_.expires_after(limit);
            deadline_.async_wait([self, limit](const boost::system::error_code& ec2) {
                if (ec2 || self->state_ != State::Handshake) return;
                char text[96];
                std::snprintf(text, sizeof text, "no handshake within %.1f s",
                              std::chrono::duration<double>(limit).count());
                self->e_.handler.protocolError(self->info_, text);
                self->finish();
            });
        }
        if (perform(std::move(a))) process();
    }

    // Ends the connection from outside (the engine stops).
    void abort() {
        auto self = shared_from_this();
        asio::post(sock_.get_executor(), [self] { self->finish(); });
    }

    // An action from outside, done after the one being sent.
    void post(Action a) {
        auto self = shared_from_this();
        asio::post(sock_.get_executor(), [self, a = std::move(a)]() mutable {
            if (self->perform(std::move(a))) self->process();
        });
    }

  private:
    void readMore() {
        // At most one wait is outstanding. None is started while an answer is being sent, so a
        // peer that does not read its answers is not read from either.
        if (state_ == State::Done || waiting_) return;
        waiting_ = true;
        auto self = shared_from_this();
        sock_.async_wait(tcp::socket::wait_read, [self](const boost::system::error_code& ec) {
            self->waiting_ = false;
            self->onReadable(ec);
        });
    }

    void onReadable(const boost::system::error_code& waitError) {
        if (state_ == State::Done) return;
        if (waitError) {
            finish();
            return;
        }
        boost::system::error_code ec;
        size_t n = sock_.read_some(asio::buffer(readChunk, kReadChunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            readMore();
            return;
        }
        if (ec) {
            onEnd();
            return;
        }
        e_.handler.received(info_, readChunk, n);
        if (state_ == State::Lingering) {
            readMore();
            return;
        }
        if (pos_ == in_.size() && (state_ == State::Handshake || state_ == State::Ready)) {
            // Nothing held from before: the messages are taken where they
            // were read, and only the start of an unfinished one is kept.
            bool more = false;
            const size_t used = take(readChunk, n, more);
            if (state_ == State::Done || state_ == State::Lingering) return;
            if (!keep(readChunk + used, n - used, n - used + missing_)) return;
            if (more) readMore();
            return;
        }
        if (!keep(readChunk, n, in_.size() + missing_)) return;
        if (state_ == State::Waiting) {
            readMore();  // kept for when the connection goes on
            return;
        }
        process();
    }

    // Holds bytes of unfinished messages in the buffer, counted against the
    // engine's cap (`whole`: the buffer's size once the message arriving is
    // complete, as far as known). Past the cap the connection is closed.
    bool keep(const uint8_t* p, size_t n, size_t whole) {
        if (n == 0) return true;
        if (!makeRoom(n, whole)) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "the bytes buffered for requests would pass %zu MiB across all "
                          "connections",
                          e_.options.maxBuffered >> 20);
            e_.handler.overLimit(info_, text);
            closedByServer_ = true;
            finish();
            return false;
        }
        in_.insert(in_.end(), p, p + n);
        return true;
    }

    // Takes every complete message from the buffer; reads more when one is
    // incomplete. Stops at each action until it is done.
    void process() {
        bool more = false;
        const size_t used = take(in_.data() + pos_, in_.size() - pos_, more);
        if (state_ == State::Done || state_ == State::Lingering) return;  // the buffer is gone
        consume(used);
        if (more) readMore();
    }

    // Does what the handler says to each complete message at the front of
    // [p, p + n), in order; returns the bytes those messages took. It stops
    // at an incomplete message (more: read on) or at an action that goes on
    // asynchronously or leaves the connection; nothing may use p after an
    // action that closed the connection.
    size_t take(const uint8_t* p, size_t n, bool& more) {
        size_t used = 0;
        while (state_ == State::Handshake || state_ == State::Ready) {
            const uint8_t* at = p + used;
            const size_t left = n - used;
            partialName_.clear();
            missing_ = 0;
            if (state_ == State::Handshake) {
                quvproto::Handshake h;
                quvproto::DecodeResult r = quvproto::decodeHandshake(at, left, h, true);
                if (r.status == quvproto::Decoded::NeedMore) break;
                if (r.status == quvproto::Decoded::Malformed) {
                    reject(r.why);
                    return used;
                }
                used += r.consumed;
                state_ = State::Ready;
                deadline_.cancel();
                if (!perform(e_.handler.handshake(info_, h))) return used;
                continue;
            }
            quvproto::ClientMessage m;
            quvproto::DecodeResult r =
                quvproto::decodeClientMessageHeader(at, left, e_.options.maxClassLength, m);
            if (r.status == quvproto::Decoded::NeedMore) break;
            if (r.status == quvproto::Decoded::Malformed) {
                std::string why = r.why;
                if (m.code == quvproto::kMsgInstrumentClass) {
                    why = "class request '" + m.name + "' with length " + std::to_string(m.length);
                }
                reject(why);
                return used;
            }
            if (m.code == quvproto::kMsgFlush) {
                used += 1;
                if (!perform(e_.handler.flush(info_))) return used;
                continue;
            }
            const size_t whole = m.headerSize + static_cast<size_t>(m.length);
            if (left < whole) {
                partialName_ = m.name;
                missing_ = whole - left;
                break;  // the buffer grows only as the class bytes arrive
            }
            ClassRequest req;
            req.name = std::move(m.name);
            req.length = m.length;
            req.classBytes.swap(spareClassBytes);
            req.classBytes.assign(at + m.headerSize, at + whole);
            used += whole;
            const bool goOn = perform(e_.handler.classRequest(info_, std::move(req)));
            // The bytes' storage serves the next request unless the handler kept it.
            if (req.classBytes.capacity() <= kReadChunk) {
                req.classBytes.clear();
                req.classBytes.swap(spareClassBytes);
            }
            if (!goOn) return used;
        }
        more = state_ == State::Handshake || state_ == State::Ready;
        return used;
    }

    // Bytes that are not the protocol: reported, then the connection is closed.
    void reject(const std::string& why) {
        e_.handler.protocolError(info_, why);
        // An action without bytes still goes through sendNext() and afterSend(), which is where
        // the half-close happens.
        perform(Action::send({}, Action::Then::Close));
    }

    void consume(size_t n) {
        pos_ += n;
        compact();
    }

    void compact() {
        if (pos_ == in_.size()) {
            in_.clear();
            pos_ = 0;
            if (in_.capacity() > kReadChunk) Bytes().swap(in_);
        } else if (pos_ > kReadChunk && pos_ * 2 > in_.size()) {
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
            pos_ = 0;
        }
        recount();
    }

    // Room for n more bytes in the buffer, counted against the engine's cap:
    // it grows by doubling, but never past `whole`, where the message still
    // arriving ends, so that a large class takes its own size and no more.
    // False when the cap would be passed.
    bool makeRoom(size_t n, size_t whole) {
        const size_t need = in_.size() + n;
        if (need <= in_.capacity()) return true;
        const size_t target = std::max(need, whole);
        const size_t grown = std::min(std::max(need, 2 * in_.capacity()), target);
        const size_t extra = grown - counted_;
        if (e_.buffered.fetch_add(extra) + extra > e_.options.maxBuffered) {
            e_.buffered.fetch_sub(extra);
            return false;
        }
        counted_ = grown;
        in_.reserve(grown);
        recount();
        return true;
    }

    // Keeps the engine's sum in step with the buffer's capacity.
    void recount() {
        const size_t now = in_.capacity();
        if (now == counted_) return;
        if (now > counted_) {
            e_.buffered.fetch_add(now - counted_);
        } else {
            e_.buffered.fetch_sub(counted_ - now);
        }
        counted_ = now;
    }

    // Starts an action, or queues it behind the one being sent. True when it
    // is done at once and the connection reads on: the caller then takes the
    // next message itself, so that a run of buffered messages is a loop, not
    // a recursion. Otherwise the action goes on asynchronously and continues
    // the connection when done.
    bool perform(Action a) {
        if (state_ == State::Done) return false;
        if (sending_) {
            queued_.push_back(std::move(a));
            return false;
        }
        sending_ = true;
        action_ = std::move(a);
        sentSoFar_ = 0;
        return sendNext();
    }

    // Sends what is left of the action: at once while the socket takes it
    // (so that an answer the peer has read is already counted), else
    // asynchronously. True when the action is done and the connection reads on.
    bool sendNext() {
        while (sentSoFar_ < action_.bytes.size()) {
            boost::system::error_code ec;
            size_t k = sock_.write_some(
                asio::buffer(action_.bytes.data() + sentSoFar_, action_.bytes.size() - sentSoFar_),
                ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) {
                finish();
                return false;
            }
            sentSoFar_ += k;
        }
        if (sentSoFar_ >= action_.bytes.size()) return afterSend();
        auto self = shared_from_this();
        asio::async_write(
            sock_,
            asio::buffer(action_.bytes.data() + sentSoFar_, action_.bytes.size() - sentSoFar_),
            [self](const boost::system::error_code& ec, size_t k) {
                if (self->state_ == State::Done) return;
                if (ec) {
                    self->finish();
                    return;
                }
                self->sentSoFar_ += k;
                if (self->sendNext()) self->process();
            });
        return false;
    }

    // The action's bytes are all sent; true when the connection reads on.
    bool afterSend() {
        sending_ = false;
        if (action_.sent) action_.sent();
        Action::Then then = action_.then;
        action_ = Action{};
        switch (then) {
            case Action::Then::Continue:
                if (state_ == State::Waiting) state_ = resumeTo_;
                break;
            case Action::Then::Wait:
                if (state_ == State::Handshake || state_ == State::Ready) {
                    resumeTo_ = state_;
                    state_ = State::Waiting;
                    readMore();
                }
                break;
            case Action::Then::Close: {
                closedByServer_ = true;
                state_ = State::Lingering;
                queued_.clear();
                releaseInput();
                boost::system::error_code ec;
                sock_.shutdown(tcp::socket::shutdown_send, ec);
                auto self = shared_from_this();
                deadline_.expires_after(e_.options.linger);
                deadline_.async_wait([self](const boost::system::error_code& ec2) {
                    if (!ec2) self->finish();
                });
                readMore();
                return false;
            }
        }
        if (!queued_.empty()) {
            Action next = std::move(queued_.front());
            queued_.pop_front();
            return perform(std::move(next));
        }
        return state_ == State::Handshake || state_ == State::Ready;
    }

    void releaseInput() {
        Bytes().swap(in_);
        pos_ = 0;
        recount();
    }

    // The peer closed, or a read failed.
    void onEnd() {
        if (state_ == State::Handshake) {
            // Reported even if no byte had arrived.
            e_.handler.protocolError(info_, "connection ended inside the handshake");
        } else if (state_ == State::Ready && pos_ < in_.size()) {
            e_.handler.protocolError(
                info_, partialName_.empty()
                           ? std::string("connection ended inside a class request")
                           : "connection ended inside the bytes of class '" + partialName_ + "'");
        }
        finish();
    }

    void finish() {
        if (state_ == State::Done) return;
        state_ = State::Done;
        boost::system::error_code ec;
        deadline_.cancel();
        sock_.close(ec);
        queued_.clear();
        releaseInput();
        e_.handler.finished(info_, closedByServer_);
        e_.remove(info_.index, address_);
    }

    Impl& e_;
    tcp::socket sock_;
    asio::steady_timer deadline_;  // handshake limit, then the linger after a close
    ConnectionInfo info_;
    std::unique_ptr<ConnectionState> handlerState_;  // the handler's
    const std::string address_;                      // the peer's address, for the per-peer count
    State state_ = State::Handshake;
    State resumeTo_ = State::Ready;  // after Waiting
    bool waiting_ = false;           // for the socket to be readable
    bool sending_ = false;           // action_ is being sent
    bool closedByServer_ = false;
    Bytes in_;  // received, not yet taken
    size_t pos_ = 0;
    size_t counted_ = 0;       // of the engine's buffered sum: in_'s capacity
    size_t missing_ = 0;       // bytes of the message in in_ still to come
    std::string partialName_;  // the class whose bytes are still arriving
    Action action_;
    size_t sentSoFar_ = 0;
    std::deque<Action> queued_;  // from act(), behind action_
};

Engine::Impl::Impl(EngineOptions o, Handler& h)
    : options(std::move(o)),
      handler(h),
      ios(contexts(options.threads, &threadError)),
      acceptStrand(asio::make_strand(*ios[0])),
      acceptor(acceptStrand),
      backOff(acceptStrand) {
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (options.port < 0 || options.port > 65535) {
        ec = asio::error::invalid_argument;
    } else {
        tcp::resolver resolver(*ios[0]);
        auto found = resolver.resolve(tcp::v4(), options.address, std::to_string(options.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (!ec && found.begin() != found.end())
            endpoint = found.begin()->endpoint();
        else if (!ec)
            ec = asio::error::host_not_found;
    }
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("cannot listen on " + options.address + ":" +
                                 std::to_string(options.port) + ": " + ec.message());
    }
    port = acceptor.local_endpoint(ec).port();
    for (auto& io : ios) works.push_back(asio::make_work_guard(*io));
    // The system may refuse threads (a process limit): serve with those it gave.
    for (auto& io : ios) {
        try {
            threads.emplace_back([ctx = io.get()] { ctx->run(); });
        } catch (const std::system_error& e) {
            threadError = e.what();
            break;
        }
    }
    if (threads.empty()) {
        throw std::runtime_error("cannot start a serving thread: " + threadError);
    }
    asio::post(acceptStrand, [this] { startAccept(); });
}

void Engine::Impl::startAccept() {
    asio::io_context& next = *ios[nextContext++ % threads.size()];
    acceptor.async_accept(
        next, acceptedPeer,
        asio::bind_executor(acceptStrand, [this](const boost::system::error_code& ec,
                                                 tcp::socket s) { onAccept(ec, std::move(s)); }));
}

void Engine::Impl::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
    }
    if (ec) {
        if (ec == asio::error::operation_aborted) return;
        if (outOfDescriptors(ec)) {
            // The backlog stays readable: wait before the next try, longer each time.
            if (backOffDelay.count() == 0) {
                handler.log("accept failed (" + ec.message() + "): retrying with a back-off");
            }
            backOffDelay = backOffDelay.count() == 0 ? kFirstBackOff
                                                     : std::min(backOffDelay * 2, kLastBackOff);
            backOff.expires_after(backOffDelay);
            backOff.async_wait([this](const boost::system::error_code& e2) {
                if (!e2) startAccept();
            });
            return;
        }
        startAccept();
        return;
    }
    if (backOffDelay.count() > 0) {
        handler.log("accepting again");
        backOffDelay = std::chrono::milliseconds(0);
    }
    // The peer as accept() saw it: a peer that has gone again since has no
    // remote endpoint left to ask for.
    const std::string address = acceptedPeer.address().to_string();
    const std::string peer = textOf(acceptedPeer);
    std::shared_ptr<Conn> conn;
    std::string refusedLine;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) {
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        size_t& fromPeer = openFrom[address];
        if (open.size() >= options.maxConnections) {
            ++refusedCount;
            refusedLine = "connection from " + peer + " refused: " + std::to_string(open.size()) +
                          " connections open, the most allowed";
        } else if (fromPeer >= options.maxPerPeer) {
            ++refusedCount;
            refusedLine = "connection from " + peer + " refused: " + std::to_string(fromPeer) +
                          " connections open from " + address + ", the most allowed for one peer";
        } else {
            ConnectionInfo info;
            info.index = nextIndex++;
            info.peer = peer;
            conn = std::make_shared<Conn>(*this, std::move(socket), info, address);
            open[info.index] = conn;
            ++fromPeer;
        }
        if (fromPeer == 0) openFrom.erase(address);
    }
    if (conn) {
        conn->begin();
    } else {
        boost::system::error_code ignored;
        socket.close(ignored);
        handler.log(refusedLine);
    }
    startAccept();
}

void Engine::Impl::remove(int index, const std::string& address) {
    std::lock_guard<std::mutex> lock(mu);
    open.erase(index);
    auto it = openFrom.find(address);
    if (it != openFrom.end() && --it->second == 0) openFrom.erase(it);
}

void Engine::Impl::act(int index, Action action) {
    std::shared_ptr<Conn> conn;
    {
        std::lock_guard<std::mutex> lock(mu);
        auto it = open.find(index);
        if (it == open.end()) return;
        conn = it->second;
    }
    conn->post(std::move(action));
}

void Engine::Impl::stop() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
        stopping = true;
        for (auto& kv : open) conns.push_back(kv.second);
    }
    asio::post(acceptStrand, [this] {
        boost::system::error_code ec;
        acceptor.close(ec);
        backOff.cancel();
    });
    for (auto& c : conns) c->abort();
    conns.clear();
    for (auto& w : works) w.reset();
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

Engine::Engine(EngineOptions options, Handler& handler)
    : impl_(std::make_unique<Impl>(std::move(options), handler)) {}

// Defined here, where Impl is complete. Destroying it calls stop(), so the Handler must still
// exist at that point.
Engine::~Engine() = default;

int Engine::port() const { return impl_->port; }

int Engine::threads() const { return static_cast<int>(impl_->threads.size()); }

std::string Engine::threadError() const { return impl_->threadError; }

size_t Engine::buffered() const { return impl_->buffered.load(); }

void Engine::stop() { impl_->stop(); }

void Engine::act(int connection, Action action) { impl_->act(connection, std::move(action)); }

int Engine::accepted() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Indices start at 0 and are not reused, so the next one is also the count: after 0, 1 and 2
    // it is 3.
    return impl_->nextIndex;
}

size_t Engine::openCount() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->open.size();
}

size_t Engine::refused() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->refusedCount;
}

}  // namespace quvserver
