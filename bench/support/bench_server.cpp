#include "bench_server.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <utility>

namespace bench {

namespace {

// The host id goes first and the config block follows it in the same byte string.
Bytes answerTo(const ServerSetup& s) {
    Bytes answer = quvproto::encodeHostId(s.hostId);
    answer.insert(answer.end(), s.config.begin(), s.config.end());
    return answer;
}

}  // namespace

BenchServer::BenchServer(ServerSetup setup)
    : setup_(std::move(setup)),
      handshakeAnswer_(answerTo(setup_)),
      unchangedReply_(quvproto::encodeUnchangedReply()),
      delaysWork_(boost::asio::make_work_guard(delays_)),
      delaysThread_([this] { delays_.run(); }) {
    quvserver::Handler& handler = *this;
    engine_ = std::make_unique<quvserver::Engine>(quvserver::EngineOptions{}, handler);
}

BenchServer::~BenchServer() {
    engine_->stop();
    delays_.stop();
    delaysThread_.join();
}

int BenchServer::port() const { return engine_->port(); }

void BenchServer::answerUnchanged() { instrumented_ = false; }

// Both members change under the lock that classRequest holds, so a reply cannot pair the new mode
// with old ids.
void BenchServer::answerInstrumented(std::vector<int32_t> ids) {
    std::lock_guard<std::mutex> lock(mu_);
    ids_ = std::move(ids);
    instrumented_ = true;
}

void BenchServer::replace(const std::string& name, Bytes classFile, std::vector<int32_t> ids) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_[name] = quvproto::encodeReplacementReply(classFile, ids);
}

int BenchServer::accepted() const { return engine_->accepted(); }

// Counts from construction, not from this call: with 4 connections already finished, waiting for
// the next one needs n = 5. Returns false on timeout.
bool BenchServer::waitForFinished(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return finished_ >= n; });
}

bool BenchServer::protocolError(int connection) const {
    std::lock_guard<std::mutex> lock(mu_);
    return protocolErrors_.count(connection) > 0;
}

std::vector<ClassRequest> BenchServer::requests(int connection) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = requests_.find(connection);
    return it == requests_.end() ? std::vector<ClassRequest>{} : it->second;
}

quvserver::Action BenchServer::handshake(const quvserver::ConnectionInfo&,
                                         const quvproto::Handshake&) {
    return quvserver::Action::send(handshakeAnswer_);
}

quvserver::Action BenchServer::classRequest(const quvserver::ConnectionInfo& c,
                                            ClassRequest&& request) {
    quvserver::Action a;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = replies_.find(request.name);
        if (it != replies_.end()) {
            a.bytes = it->second;
        } else if (instrumented_) {
            a.bytes = quvproto::encodeReplacementReply(request.classBytes, ids_);
        } else {
            a.bytes = unchangedReply_;
        }
        if (setup_.keepRequests) requests_[c.index].push_back(std::move(request));
    }
    if (setup_.replyDelay.count() == 0) return a;
    auto timer = std::make_shared<boost::asio::steady_timer>(delays_, setup_.replyDelay);
    timer->async_wait([this, timer, index = c.index,
                       a = std::move(a)](const boost::system::error_code& ec) mutable {
        if (!ec) engine_->act(index, std::move(a));
    });
    return quvserver::Action::send({}, quvserver::Action::Then::Wait);
}

void BenchServer::protocolError(const quvserver::ConnectionInfo& c, const std::string&) {
    std::lock_guard<std::mutex> lock(mu_);
    protocolErrors_.insert(c.index);
}

void BenchServer::finished(const quvserver::ConnectionInfo&, bool) {
    std::lock_guard<std::mutex> lock(mu_);
    ++finished_;
    cv_.notify_all();
}

}  // namespace bench
