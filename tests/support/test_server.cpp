#include "test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "cloexec.h"

namespace quvtest {

// ---------------------------------------------------------------------------
// Encoding helpers

WireWriter& WireWriter::u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
}

WireWriter& WireWriter::u16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    buf_.push_back(static_cast<uint8_t>(v));
    return *this;
}

WireWriter& WireWriter::i32(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(u >> shift));
    return *this;
}

WireWriter& WireWriter::utf(const std::string& s) {
    if (s.size() > 0xFFFF) throw std::length_error("UTF string longer than 65535 bytes");
    u16(static_cast<uint16_t>(s.size()));
    return raw(s.data(), s.size());
}

WireWriter& WireWriter::raw(const Bytes& b) { return raw(b.data(), b.size()); }

WireWriter& WireWriter::raw(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
    return *this;
}

ConfigBlock& ConfigBlock::skipCore(uint8_t v) {
    w_.u8(kCfgSkipCore).u8(v);
    return *this;
}
ConfigBlock& ConfigBlock::captureExceptions(uint8_t v) {
    w_.u8(kCfgCaptureExceptions).u8(v);
    return *this;
}
ConfigBlock& ConfigBlock::hostBits(uint8_t v) {
    w_.u8(kCfgHostBits).u8(v);
    return *this;
}
ConfigBlock& ConfigBlock::workingSet(const std::string& v) {
    w_.u8(kCfgWorkingSet).utf(v);
    return *this;
}
ConfigBlock& ConfigBlock::structDbId(const std::string& v) {
    w_.u8(kCfgStructDbId).utf(v);
    return *this;
}
ConfigBlock& ConfigBlock::code(uint8_t c) {
    w_.u8(c);
    return *this;
}
ConfigBlock& ConfigBlock::raw(const Bytes& b) {
    w_.raw(b);
    return *this;
}
ConfigBlock& ConfigBlock::end() {
    w_.u8(kCfgEnd);
    return *this;
}

// ---------------------------------------------------------------------------
// Reply policies

ReplyPolicy ReplyPolicy::unchanged() { return ReplyPolicy{}; }

ReplyPolicy ReplyPolicy::replace(Bytes classFile, std::vector<int32_t> ids) {
    ReplyPolicy p;
    p.kind = Kind::Replace;
    p.classBytes = std::move(classFile);
    p.methodIds = std::move(ids);
    return p;
}

ReplyPolicy ReplyPolicy::error(std::string text) {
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
    p.cut =
        sentBytes == SIZE_MAX ? p.classBytes.size() / 2 : std::min(sentBytes, p.classBytes.size());
    return p;
}

ReplyPolicy ReplyPolicy::closeInIds(Bytes classFile, std::vector<int32_t> ids, size_t sentIds) {
    ReplyPolicy p = replace(std::move(classFile), std::move(ids));
    p.kind = Kind::CloseInIds;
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
    p.cut = sentBytes;
    return p;
}

bool ReplyPolicy::closesAfter() const {
    return kind == Kind::CloseAfterLength || kind == Kind::CloseInBytes || kind == Kind::CloseInIds;
}

Bytes ReplyPolicy::encode() const {
    WireWriter w;
    switch (kind) {
        case Kind::Unchanged:
            w.i32(0);
            break;
        case Kind::Replace:
        case Kind::CloseAfterLength:
        case Kind::CloseInBytes:
        case Kind::CloseInIds: {
            w.i32(static_cast<int32_t>(classBytes.size()));
            if (kind == Kind::CloseAfterLength) break;
            if (kind == Kind::CloseInBytes) {
                w.raw(classBytes.data(), std::min(cut, classBytes.size()));
                break;
            }
            w.raw(classBytes);
            w.i32(static_cast<int32_t>(methodIds.size()));
            size_t n =
                kind == Kind::CloseInIds ? std::min(cut, methodIds.size()) : methodIds.size();
            for (size_t i = 0; i < n; ++i) w.i32(methodIds[i]);
            break;
        }
        case Kind::Error:
            w.i32(-1).utf(errorText);
            break;
        case Kind::Negative:
            w.i32(length);
            break;
        case Kind::Raw:
            w.raw(raw);
            break;
        case Kind::Stall:
            break;
        case Kind::StallAfter: {
            Bytes full = replace(classBytes, methodIds).encode();
            full.resize(std::min(cut, full.size()));
            return full;
        }
    }
    return w.bytes();
}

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
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return b;
}

// ---------------------------------------------------------------------------
// Server

struct TestServer::Conn {
    int index = 0;
    int fd = -1;  // guarded by the server mutex; -1 once closed
    int32_t hostId = 0;
    Bytes config;
    HandshakeFault fault;
    std::chrono::milliseconds trickle{0};
};

namespace {

constexpr auto kLinger = std::chrono::milliseconds(1000);

bool sendAll(int fd, const uint8_t* p, size_t n, std::chrono::milliseconds perByte = {}) {
    if (perByte.count() > 0) {
        for (size_t i = 0; i < n; ++i) {
            std::this_thread::sleep_for(perByte);
            if (!sendAll(fd, p + i, 1)) return false;
        }
        return true;
    }
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// An IPv4 address in dotted form or a host name; false (errno set) when there is none.
bool ipv4Of(const std::string& address, in_addr* out) {
    if (::inet_pton(AF_INET, address.c_str(), out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        errno = EADDRNOTAVAIL;
        return false;
    }
    *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

// "address:port" of the socket's peer, or "" when it has none.
std::string peerOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
        return "";
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

// Reads one connection's bytes with buffering; records every received byte.
class ConnIo {
  public:
    ConnIo(TestServer& s, int index, int fd) : s_(s), index_(index), fd_(fd) {}

    // Blocks until n bytes are buffered; false on end of stream or error.
    bool need(size_t n) {
        while (buf_.size() - pos_ < n) {
            if (pos_ > 0 && pos_ == buf_.size()) {
                buf_.clear();
                pos_ = 0;
            } else if (pos_ > (1u << 20)) {
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
                pos_ = 0;
            }
            size_t want = std::max<size_t>(64 * 1024, n - (buf_.size() - pos_));
            size_t old = buf_.size();
            buf_.resize(old + want);
            ssize_t k;
            do {
                k = ::recv(fd_, buf_.data() + old, want, 0);
            } while (k < 0 && errno == EINTR);
            if (k <= 0) {
                buf_.resize(old);
                return false;
            }
            buf_.resize(old + static_cast<size_t>(k));
            record(buf_.data() + old, static_cast<size_t>(k));
        }
        return true;
    }

    bool u8(uint8_t& v) {
        if (!need(1)) return false;
        v = buf_[pos_++];
        return true;
    }
    bool u16(uint16_t& v) {
        if (!need(2)) return false;
        v = static_cast<uint16_t>((buf_[pos_] << 8) | buf_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool i32(int32_t& v) {
        if (!need(4)) return false;
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i) u = (u << 8) | buf_[pos_ + static_cast<size_t>(i)];
        pos_ += 4;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool utf(std::string& s) {
        uint16_t n;
        if (!u16(n) || !need(n)) return false;
        s.assign(reinterpret_cast<const char*>(buf_.data() + pos_), n);
        pos_ += n;
        return true;
    }
    bool bytes(Bytes& out, size_t n) {
        if (!need(n)) return false;
        out.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }

    // Reads and records until end of stream, error, or (when bounded) the deadline.
    void drain(bool bounded, std::chrono::steady_clock::time_point deadline) {
        uint8_t chunk[64 * 1024];
        for (;;) {
            int wait = -1;
            if (bounded) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return;
                wait = static_cast<int>(left.count());
            }
            pollfd pfd{fd_, POLLIN, 0};
            int r = ::poll(&pfd, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            ssize_t k = ::recv(fd_, chunk, sizeof chunk, 0);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return;
            record(chunk, static_cast<size_t>(k));
        }
    }

  private:
    void record(const uint8_t* p, size_t n) {
        std::lock_guard<std::mutex> lock(s_.mu_);
        ConnectionRecord& rec = s_.recordFor(static_cast<size_t>(index_));
        rec.bytesIn += n;
        if (s_.recordRaw_) {
            Bytes& r = rec.received;
            r.insert(r.end(), p, p + n);
        }
        s_.cv_.notify_all();
    }

    TestServer& s_;
    int index_;
    int fd_;
    Bytes buf_;
    size_t pos_ = 0;
};

TestServer::TestServer() : TestServer("127.0.0.1", 0) {}

TestServer::TestServer(const std::string& address, int port) {
    if (quvtest::pipeCloexec(wakePipe_) != 0) throw std::runtime_error("pipe failed");
    listenFd_ = quvtest::socketCloexec(AF_INET, SOCK_STREAM, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    bool resolved = port >= 0 && port <= 65535 && ipv4Of(address, &addr.sin_addr);
    if (!resolved && errno != EADDRNOTAVAIL) errno = EINVAL;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (!resolved || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = errno;
        ::close(listenFd_);
        ::close(wakePipe_[0]);
        ::close(wakePipe_[1]);
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(e));
    }
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    char c = 1;
    ssize_t ignored = ::write(wakePipe_[1], &c, 1);
    (void)ignored;
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& conn : conns_) {
            if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
        }
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    joinForgotten();
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

void TestServer::acceptLoop() {
    for (;;) {
        joinForgotten();
        pollfd pfds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int r = ::poll(pfds, 2, 200);
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
        }
        if (r <= 0 || !(pfds[0].revents & POLLIN)) continue;
        int fd = quvtest::acceptCloexec(listenFd_);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        auto conn = std::make_shared<Conn>();
        conn->index = nextIndex_++;
        conn->fd = fd;
        conn->hostId = hostId_;
        conn->config = config_;
        auto it = faultFor_.find(conn->index);
        conn->fault = it != faultFor_.end() ? it->second : fault_;
        conn->trickle = trickle_;
        ConnectionRecord rec;
        rec.index = conn->index;
        rec.peer = peerOf(fd);
        rec.startedAt = std::chrono::steady_clock::now();
        records_.push_back(std::move(rec));
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] { serve(conn); });
        cv_.notify_all();
    }
}

void TestServer::serve(std::shared_ptr<Conn> c) {
    const int fd = c->fd;
    const size_t idx = static_cast<size_t>(c->index);
    const std::string tag = "conn " + std::to_string(c->index) + ": ";
    ConnIo io(*this, c->index, fd);
    bool serverClose = false;
    bool stall = false;

    auto update = [&](const std::function<void(ConnectionRecord&)>& f) {
        std::lock_guard<std::mutex> lock(mu_);
        f(recordFor(idx));
        cv_.notify_all();
    };
    auto fail = [&](const std::string& why) {
        update([&](ConnectionRecord& r) {
            if (!r.parseError) {
                r.parseError = true;
                r.parseErrorText = why;
            }
        });
        log(tag + "protocol error: " + why);
    };

    [&] {
        if (c->fault.kind == HandshakeFault::Kind::CloseOnAccept) {
            log(tag + "closing on accept");
            serverClose = true;
            return;
        }
        int32_t magic;
        std::string client;
        if (!io.i32(magic)) {
            fail("connection ended inside the handshake");
            return;
        }
        if (magic != kMagic && closeOnBadMagic()) {
            // Whatever follows is not the protocol: no name is read.
            char m[16];
            std::snprintf(m, sizeof m, "0x%08X", static_cast<uint32_t>(magic));
            update([&](ConnectionRecord& r) { r.magic = magic; });
            fail(std::string("bad magic ") + m);
            serverClose = true;
            return;
        }
        if (!io.utf(client)) {
            update([&](ConnectionRecord& r) { r.magic = magic; });
            fail("connection ended inside the handshake");
            return;
        }
        update([&](ConnectionRecord& r) {
            r.handshakeReceived = true;
            r.magic = magic;
            r.clientName = client;
        });
        if (logging()) {
            char m[16];
            std::snprintf(m, sizeof m, "0x%08X", static_cast<uint32_t>(magic));
            log(tag + "handshake magic " + m + " client \"" + client + "\"");
        }
        if (magic != kMagic) fail("bad magic");
        noteHandshake(idx);

        Bytes answer = WireWriter().i32(c->hostId).raw(c->config).bytes();
        if (c->fault.kind != HandshakeFault::Kind::None) {
            answer.resize(std::min(answer.size(), c->fault.prefix));
            sendAll(fd, answer.data(), answer.size(), c->trickle);
            if (c->fault.kind == HandshakeFault::Kind::CloseAfterPrefix) {
                log(tag + "closing after " + std::to_string(answer.size()) + " answer bytes");
                serverClose = true;
            } else {
                log(tag + "stalling after " + std::to_string(answer.size()) + " answer bytes");
                stall = true;
            }
            return;
        }
        if (!sendAll(fd, answer.data(), answer.size(), c->trickle)) return;
        update([&](ConnectionRecord& r) { r.bytesOut += answer.size(); });

        for (;;) {
            uint8_t code;
            if (!io.u8(code)) return;  // peer closed between messages
            if (code == kMsgFlush) {
                update([](ConnectionRecord& r) { ++r.flushCount; });
                log(tag + "flush");
                bool closeNow;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    closeNow = closeOnFlush_;
                }
                if (closeNow) {
                    serverClose = true;
                    return;
                }
                continue;
            }
            if (code != kMsgClass) {
                fail("unexpected message code " + std::to_string(code));
                serverClose = true;
                return;
            }
            ClassRequest req;
            if (!io.utf(req.name) || !io.i32(req.length)) {
                fail("connection ended inside a class request");
                return;
            }
            if (req.length < 0 || static_cast<size_t>(req.length) > maxClassLength()) {
                fail("class request '" + req.name + "' with length " + std::to_string(req.length));
                serverClose = true;
                return;
            }
            if (!io.bytes(req.classBytes, static_cast<size_t>(req.length))) {
                fail("connection ended inside the bytes of class '" + req.name + "'");
                return;
            }
            const std::string name = req.name;
            const int32_t length = req.length;
            std::optional<ReplyPolicy> chosen = answerFor(c->index, req);
            update([&](ConnectionRecord& r) {
                ++r.classesReceived;
                if (keepRequests_) r.requests.push_back(std::move(req));
            });
            ReplyPolicy p = chosen ? std::move(*chosen) : policyFor(name);
            if (logging()) {
                log(tag + "class " + name + " (" + std::to_string(length) + " bytes) -> " +
                    describe(p));
            }
            if (p.kind == ReplyPolicy::Kind::Stall) {
                stall = true;
                return;
            }
            Bytes reply = p.encode();
            std::chrono::milliseconds delay;
            {
                std::lock_guard<std::mutex> lock(mu_);
                delay = replyDelay_;
            }
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            if (!sendAll(fd, reply.data(), reply.size(), c->trickle)) return;
            if (p.kind == ReplyPolicy::Kind::StallAfter) {
                stall = true;
                return;
            }
            if (p.closesAfter()) {
                serverClose = true;
                return;
            }
            noteReply(idx, p, reply.size());
        }
    }();

    if (stall) {
        io.drain(false, {});
    } else if (serverClose) {
        // Half-close so the peer sees everything sent so far and then end of
        // stream, and read what it still sends so the close is not a reset.
        ::shutdown(fd, SHUT_WR);
        io.drain(true, std::chrono::steady_clock::now() + kLinger);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        ::close(c->fd);
        c->fd = -1;
        recordFor(idx).closedByServer = serverClose;
        recordFor(idx).finished = true;
        cv_.notify_all();
    }
    log(tag + (serverClose ? "closed by server" : "finished"));
    finishConnection(c);
}

ConnectionRecord& TestServer::recordFor(size_t index) { return records_[index - recordBase_]; }

void TestServer::noteHandshake(size_t index) {
    std::function<void(const ConnectionRecord&)> hook;
    ConnectionRecord copy;
    {
        std::lock_guard<std::mutex> lock(mu_);
        hook = hooks_.handshake;
        if (hook) copy = recordFor(index);
    }
    if (hook) hook(copy);
}

std::optional<ReplyPolicy> TestServer::answerFor(int index, const ClassRequest& req) {
    std::function<std::optional<ReplyPolicy>(int, const ClassRequest&)> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        hook = hooks_.answer;
    }
    if (!hook) return std::nullopt;
    return hook(index, req);
}

void TestServer::noteReply(size_t index, const ReplyPolicy& p, size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    ConnectionRecord& r = recordFor(index);
    r.bytesOut += bytes;
    ++r.classesAnswered;
    if (p.kind == ReplyPolicy::Kind::Replace) ++r.classesReplaced;
    cv_.notify_all();
}

void TestServer::finishConnection(const std::shared_ptr<Conn>& c) {
    const size_t idx = static_cast<size_t>(c->index);
    std::function<void(const ConnectionRecord&)> hook;
    ConnectionRecord copy;
    {
        std::lock_guard<std::mutex> lock(mu_);
        ConnectionRecord& r = recordFor(idx);
        r.endedAt = std::chrono::steady_clock::now();
        hook = hooks_.finished;
        if (hook) copy = r;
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
    conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
    // This thread cannot join itself: the accept loop (or stop) joins it.
    auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
        return t.get_id() == std::this_thread::get_id();
    });
    if (self != threads_.end()) {
        forgotten_.push_back(std::move(*self));
        threads_.erase(self);
    }
    cv_.notify_all();
}

void TestServer::joinForgotten() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(mu_);
        done.swap(forgotten_);
    }
    for (auto& t : done) t.join();
}

bool TestServer::closeOnBadMagic() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closeOnBadMagic_;
}

size_t TestServer::maxClassLength() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxClassLength_;
}

void TestServer::setHooks(Hooks hooks) {
    std::lock_guard<std::mutex> lock(mu_);
    hooks_ = std::move(hooks);
}

void TestServer::setKeepRequests(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    keepRequests_ = on;
}

void TestServer::setForgetFinished(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    forgetFinished_ = on;
}

void TestServer::setCloseOnBadMagic(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    closeOnBadMagic_ = on;
}

void TestServer::setMaxClassLength(size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    maxClassLength_ = bytes;
}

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

bool TestServer::logging() const {
    std::lock_guard<std::mutex> lock(mu_);
    return verbose_ || static_cast<bool>(log_);
}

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

void TestServer::setHandshakeFaultFor(int connectionIndex, HandshakeFault f) {
    std::lock_guard<std::mutex> lock(mu_);
    faultFor_[connectionIndex] = f;
}

void TestServer::setPolicy(const std::string& className, ReplyPolicy p) {
    std::lock_guard<std::mutex> lock(mu_);
    policies_[className] = std::move(p);
}

void TestServer::clearPolicies() {
    std::lock_guard<std::mutex> lock(mu_);
    policies_.clear();
}

void TestServer::setDefaultPolicy(ReplyPolicy p) {
    std::lock_guard<std::mutex> lock(mu_);
    defaultPolicy_ = std::move(p);
}

void TestServer::setReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mu_);
    replyDelay_ = delay;
}

void TestServer::setRecordRaw(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    recordRaw_ = on;
}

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

std::vector<ConnectionRecord> TestServer::connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
}

ConnectionRecord TestServer::connection(int index) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (index < 0 || static_cast<size_t>(index) < recordBase_ ||
        static_cast<size_t>(index) - recordBase_ >= records_.size())
        throw std::out_of_range("no connection " + std::to_string(index));
    return records_[static_cast<size_t>(index) - recordBase_];
}

int TestServer::accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return nextIndex_;
}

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
