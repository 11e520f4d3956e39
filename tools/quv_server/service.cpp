#include "service.h"

#include <algorithm>
#include <cstdio>

#include "cache/md5.h"
#include "log_text.h"
#include "protocol/codec.h"

namespace quvserver {

namespace {

std::string tagOf(int connection) { return "[conn " + std::to_string(connection) + "]"; }

Stats& statsOf(const ConnectionInfo& c) { return static_cast<Stats&>(*c.state); }

std::string summary(int index, const Stats& r, bool closedByServer) {
    std::string who =
        r.handshake && r.error.empty() ? "\"" + escapeText(r.clientName) + "\"" : "from " + r.peer;
    std::string how = !r.error.empty()   ? "closed, protocol error: " + escapeText(r.error)
                      : !r.limit.empty() ? "closed by the server, " + r.limit
                      : closedByServer   ? "closed by the server"
                                         : "finished";
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - r.startedAt).count();
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    return tagOf(index) + " " + who + " " + how + ": " + std::to_string(r.classesReceived) +
           " classes received, " + std::to_string(r.classesAnswered) + " answered (" +
           std::to_string(r.classesReplaced) + " replaced), " + std::to_string(r.bytesIn) +
           " bytes in, " + std::to_string(r.bytesOut) + " bytes out, " + time;
}

Bytes configBlock(const Options& o, const std::string& dbId) {
    quvproto::ConfigBlock block;
    if (o.skipCore) block.skipCore(1);
    if (o.captureExceptions) block.captureExceptions(1);
    if (o.hostBits) block.hostBits(static_cast<uint8_t>(*o.hostBits));
    block.workingSet(o.workingSet ? *o.workingSet : derivedWorkingSet(o));
    block.structDbId(dbId);
    return block.end().bytes();
}

// The bytes, counted for the closing line once they are sent (a callback
// small enough to need no allocation of its own).
Action counted(const ConnectionInfo& c, Bytes bytes, bool isReply, bool replaced = false) {
    Stats* s = &statsOf(c);
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    const uint8_t kind = static_cast<uint8_t>((isReply ? 1 : 0) | (replaced ? 2 : 0));
    Action a = Action::send(std::move(bytes));
    a.sent = [s, n, kind] {
        s->bytesOut += n;
        s->classesAnswered += kind & 1;
        s->classesReplaced += kind >> 1;
    };
    return a;
}

}  // namespace

std::string derivedWorkingSet(const Options& o) {
    std::string text = o.classesDir.empty() ? "every class unchanged" : "--classes " + o.classesDir;
    if (o.skipCore) text += ", skip core";
    if (o.captureExceptions) text += ", capture exceptions";
    if (o.hostBits) text += ", host bits " + std::to_string(*o.hostBits);
    if (text.size() > 0xFFFF) text.resize(0xFFFF);
    return text;
}

std::string derivedDbId(const Options& o, const ClassTree* tree) {
    std::string what = std::string("quv-server;mode=") + (tree ? "classes" : "unchanged") +
                       ";skip-core=" + (o.skipCore ? "1" : "0") +
                       ";capture-exceptions=" + (o.captureExceptions ? "1" : "0") +
                       ";host-bits=" + (o.hostBits ? std::to_string(*o.hostBits) : "-");
    if (tree) what += ";classes=" + tree->digest;
    unsigned char sig[MD5_SIZE];
    md5_buffer(what.data(), static_cast<unsigned int>(what.size()), sig);
    char text[MD5_STRING_SIZE];
    md5_sig_to_string(sig, text, sizeof text);
    return text;
}

std::shared_ptr<const Setup> makeSetup(const Options& o, std::shared_ptr<const ClassTree> tree) {
    auto setup = std::make_shared<Setup>();
    setup->tree = std::move(tree);
    setup->dbId = o.dbId ? *o.dbId : derivedDbId(o, setup->tree.get());
    setup->config = configBlock(o, setup->dbId);
    return setup;
}

std::shared_ptr<const ClassTree> readTree(const Options& o, const Say& say) {
    auto tree = std::make_shared<ClassTree>(loadTree(o.classesDir));
    const size_t shown = std::min<size_t>(tree->skipped.size(), 20);
    for (size_t i = 0; i < shown; ++i) say("Not served: " + tree->skipped[i]);
    if (tree->skipped.size() > shown)
        say("Not served: " + std::to_string(tree->skipped.size() - shown) + " more files");
    if (!o.recordDir.empty()) {
        std::string why = overlap(o.classesDir, tree->directories, o.recordDir);
        if (!why.empty()) throw std::runtime_error(why + ": the two directories may not overlap");
    }
    return tree;
}

Service::Service(const Options& o, std::shared_ptr<const Setup> setup, Say say)
    : o_(o), say_(std::move(say)), setup_(std::move(setup)) {}

std::shared_ptr<const Setup> Service::setup() const {
    std::lock_guard<std::mutex> lock(mu_);
    return setup_;
}

void Service::setSetup(std::shared_ptr<const Setup> s) {
    std::lock_guard<std::mutex> lock(mu_);
    setup_ = std::move(s);
}

std::unique_ptr<ConnectionState> Service::open(const ConnectionInfo& c) {
    auto s = std::make_unique<Stats>();
    s->peer = c.peer;
    return s;
}

Action Service::handshake(const ConnectionInfo& c, const quvproto::Handshake& h) {
    Stats& s = statsOf(c);
    s.handshake = true;
    s.clientName = h.clientName;
    s.setup = setup();
    say_(tagOf(c.index) + " \"" + escapeText(h.clientName) + "\" connected from " + c.peer);
    Bytes answer = quvproto::encodeHostId(o_.hostId);
    answer.insert(answer.end(), s.setup->config.begin(), s.setup->config.end());
    return counted(c, std::move(answer), false);
}

Action Service::classRequest(const ConnectionInfo& c, ClassRequest&& req) {
    Stats& s = statsOf(c);
    ++s.classesReceived;
    if (!o_.recordDir.empty()) {
        const std::shared_ptr<const Setup> latest = setup();
        try {
            recordClass(o_.recordDir, req.name, req.classBytes,
                        latest->tree ? latest->tree->directories : DirIds{});
        } catch (const std::exception& e) {
            say_(tagOf(c.index) + " not recorded: " + e.what());
        }
    }
    Bytes reply = quvproto::encodeUnchangedReply();
    bool replaced = false;
    const ClassAnswer* answer = nullptr;
    if (s.setup && s.setup->tree) {
        auto found = s.setup->tree->classes.find(req.name);
        if (found != s.setup->tree->classes.end()) answer = &found->second;
    }
    if (answer) {
        reply = quvproto::encodeReplacementReply(answer->classBytes, answer->ids);
        replaced = true;
    }
    if (o_.verbose) {
        const std::string outcome = answer ? "replaced by " + escapeText(answer->path) + " (" +
                                                 std::to_string(answer->classBytes.size()) +
                                                 " bytes, " + std::to_string(answer->ids.size()) +
                                                 " ids)"
                                           : std::string("unchanged");
        say_(tagOf(c.index) + " " + escapeText(req.name) + " (" + std::to_string(req.length) +
             " bytes): " + outcome);
    }
    return counted(c, std::move(reply), true, replaced);
}

Action Service::flush(const ConnectionInfo& c) {
    statsOf(c).flushed = true;
    return {};
}

void Service::received(const ConnectionInfo& c, const uint8_t*, size_t n) {
    statsOf(c).bytesIn += n;
}

void Service::protocolError(const ConnectionInfo& c, const std::string& why) {
    Stats& s = statsOf(c);
    if (s.error.empty()) s.error = why;
}

void Service::overLimit(const ConnectionInfo& c, const std::string& why) {
    statsOf(c).limit = why + " (--max-buffered)";
}

void Service::finished(const ConnectionInfo& c, bool closedByServer) {
    const Stats& s = statsOf(c);
    say_(summary(c.index, s, closedByServer));
    if (finishedHook_) finishedHook_(c.index, s);
}

}  // namespace quvserver
