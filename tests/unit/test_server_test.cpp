// The test instrumentation server and the child-process runner, driven by a
// plain socket client standing in for the agent.
#include "test_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "java_runner.h"
#include "loopback_client.h"

namespace {

using quvtest::Bytes;
using quvtest::ConfigBlock;
using quvtest::HandshakeFault;
using quvtest::ReplyPolicy;
using quvtest::TestServer;
using quvtest::WireWriter;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

using Client = quvtest::LoopbackClient;
using quvtest::classRequest;

// Joins the parts in the given order with nothing between them, so the result can be sent in one
// call and compared with the recorded stream byte for byte.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Five bytes, so replies built from it start with the length 0 0 0 5, and a cut after two class
// bytes leaves CA FE.
const Bytes kClass = {0xCA, 0xFE, 0xBA, 0xBE, 0x01};

// ---------------------------------------------------------------------------
// Handshake and configuration block

TEST(TestServerConfig, BuilderLaysOutEntriesInCallOrder) {
    // Each entry is a code byte followed by its value, and a string value carries a two-byte
    // big-endian count: workingSet("ws") becomes 85, 0 2, w s. code(77) adds a bare code with no
    // value, and end() adds the closing 90.
    Bytes b = ConfigBlock()
                  .skipCore(1)
                  .captureExceptions(0)
                  .hostBits(8)
                  .workingSet("ws")
                  .structDbId("db")
                  .code(77)
                  .end()
                  .bytes();
    Bytes expected = {81, 1, 83, 0, 84, 8, 85, 0, 2, 'w', 's', 86, 0, 2, 'd', 'b', 77, 90};
    EXPECT_EQ(b, expected);
}

// expectedAnswer is the host id as four big-endian bytes followed by the config bytes unchanged.
struct HandshakeCase {
    const char* label;
    int32_t hostId;
    Bytes config;
    Bytes expectedAnswer;
};

TEST(TestServerHandshake, AnswersHostIdThenExactConfigBytes) {
    // The block is forwarded without being checked: the unterminated case announces nine string
    // bytes, holds one and has no closing 90, yet it must arrive as given. A host id of -2 goes
    // out in two's complement as FF FF FF FE.
    const HandshakeCase cases[] = {
        {"default block", 1, {90}, {0, 0, 0, 1, 90}},
        {"negative host id",
         -2,
         ConfigBlock().hostBits(4).end().bytes(),
         {0xFF, 0xFF, 0xFF, 0xFE, 84, 4, 90}},
        {"unterminated block", 0x01020304, {85, 0, 9, 'x'}, {1, 2, 3, 4, 85, 0, 9, 'x'}},
        {"empty block", 0x7FFFFFFF, {}, {0x7F, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestServer server;
        // Host id and config are set before the client connects, because the answer can go out as
        // soon as the handshake arrives.
        server.setHostId(c.hostId);
        server.setConfig(c.config);
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        client.handshake("client-" + std::string(c.label));
        EXPECT_EQ(client.read(c.expectedAnswer.size()), c.expectedAnswer);
        // The client's close ends the session, which lets waitForFinished return. The record is
        // read only after that, when the connection can add nothing more to it.
        client.close();
        ASSERT_TRUE(server.waitForFinished(1, seconds(5)));
        auto rec = server.connection(0);
        EXPECT_TRUE(rec.handshakeReceived);
        EXPECT_EQ(rec.magic, quvproto::kMagic);
        EXPECT_EQ(rec.clientName, "client-" + std::string(c.label));
        EXPECT_FALSE(rec.parseError) << rec.parseErrorText;
    }
}

// expectedBeforeEnd is everything the client may receive before the end of the stream; a byte more
// or less fails the case.
struct FaultCase {
    const char* label;
    HandshakeFault fault;
    Bytes expectedBeforeEnd;
};

TEST(TestServerHandshake, FaultsSendAPrefixThenClose) {
    const Bytes config = ConfigBlock().workingSet("abc").end().bytes();  // 85 0 3 a b c 90
    // The argument counts the bytes still sent from the part that is cut. With host id 9,
    // closeInHostId(2) sends 0 0 of 0 0 0 9, while closeInConfig(3) sends the whole id and then 85
    // 0 3.
    const FaultCase cases[] = {
        {"close on accept", HandshakeFault::closeOnAccept(), {}},
        {"close before host id", HandshakeFault::closeBeforeHostId(), {}},
        {"close inside host id", HandshakeFault::closeInHostId(2), {0, 0}},
        {"close before config", HandshakeFault::closeInConfig(0), {0, 0, 0, 9}},
        {"close inside config", HandshakeFault::closeInConfig(3), {0, 0, 0, 9, 85, 0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestServer server;
        server.setHostId(9);
        server.setConfig(config);
        server.setHandshakeFault(c.fault);
        Client client(server.port());
        client.handshake("n");
        // In the first two cases the expected size is zero, so this read asks for nothing and the
        // end-of-stream check below carries the test.
        EXPECT_EQ(client.read(c.expectedBeforeEnd.size()), c.expectedBeforeEnd);
        EXPECT_TRUE(client.atEnd());
        client.close();
        ASSERT_TRUE(server.waitForFinished(1, seconds(5)));
        // The client closes its side as well, so the flag has to tell which side ended the session
        // first.
        EXPECT_TRUE(server.connection(0).closedByServer);
    }
}

TEST(TestServerHandshake, PerConnectionFaultLeavesOthersServed) {
    TestServer server;
    server.setHostId(3);
    // Connections are numbered from zero in the order they arrive. The first client connects and
    // sees its end of stream before the second one exists, so the fault can only hit the first.
    server.setHandshakeFaultFor(0, HandshakeFault::closeBeforeHostId());
    Client first(server.port());
    first.handshake("a");
    EXPECT_TRUE(first.atEnd());
    Client second(server.port());
    second.handshake("b");
    // No config was set, so the answer is host id 3 followed by the default block, a lone 90.
    EXPECT_EQ(second.read(5), (Bytes{0, 0, 0, 3, 90}));
}

// ---------------------------------------------------------------------------
// Class replies

struct ReplyCase {
    const char* label;
    ReplyPolicy policy;
    Bytes expected;  // the reply bytes as laid out on the wire
    bool closes;
};

TEST(TestServerReply, EachPolicySendsExactlyItsBytes) {
    // The ids cover a small value, a negative one and the largest, so sign and byte order both
    // show in the four-byte fields.
    const std::vector<int32_t> ids = {1, -2, 0x7FFFFFFF};
    // A replacement is a four-byte length, the class bytes, a four-byte id count and four bytes
    // for each id: 4 + 5 + 4 + 12 = 25 bytes here. The closing policies announce the full length 5
    // and, where they get that far, the full count 3, then stop early. An error is -1, a two-byte
    // count and the text; its percent signs must arrive as they are, which they would not if the
    // text were used as a format string.
    const ReplyCase cases[] = {
        {"unchanged", ReplyPolicy::unchanged(), {0, 0, 0, 0}, false},
        {"replace",
         ReplyPolicy::replace(kClass, ids),
         {0, 0, 0, 5, 0xCA, 0xFE, 0xBA, 0xBE, 0x01, 0,    0,    0,   3,
          0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF},
         false},
        {"replace without ids", ReplyPolicy::replace({7}, {}), {0, 0, 0, 1, 7, 0, 0, 0, 0}, false},
        {"error with percent signs",
         ReplyPolicy::error("%s 100%"),
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 7, '%', 's', ' ', '1', '0', '0', '%'},
         false},
        {"negative", ReplyPolicy::negative(-7), {0xFF, 0xFF, 0xFF, 0xF9}, false},
        {"raw", ReplyPolicy::rawReply({0, 0, 0, 0}), {0, 0, 0, 0}, false},
        {"close after length", ReplyPolicy::closeAfterLength(kClass, ids), {0, 0, 0, 5}, true},
        {"close inside bytes",
         ReplyPolicy::closeInBytes(kClass, ids, 2),
         {0, 0, 0, 5, 0xCA, 0xFE},
         true},
        {"close inside ids",
         ReplyPolicy::closeInIds(kClass, ids, 1),
         {0, 0, 0, 5, 0xCA, 0xFE, 0xBA, 0xBE, 0x01, 0, 0, 0, 3, 0, 0, 0, 1},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestServer server;
        server.setPolicy("p/Target", c.policy);
        Client client(server.port());
        client.handshake("n");
        // The handshake answer is taken off the stream first, so the next read starts exactly at
        // the class reply.
        ASSERT_EQ(client.read(5), (Bytes{0, 0, 0, 1, 90}));
        client.send(classRequest("p/Target", {1, 2, 3}));
        EXPECT_EQ(client.read(c.expected.size()), c.expected);
        if (c.closes) {
            EXPECT_TRUE(client.atEnd());
        } else {
            // Nothing more than the reply was sent: the next answer lines up.
            client.send(classRequest("p/Other", {}));
            // p/Other has no policy of its own, so the default applies and answers with a zero
            // length. A stray byte left from the first reply would shift these four.
            EXPECT_EQ(client.read(4), (Bytes{0, 0, 0, 0}));
        }
        client.close();
        ASSERT_TRUE(server.waitForFinished(1, seconds(5)));
        // When the policy leaves the connection open, it is the client's close that ends the
        // session, and the flag must stay false.
        EXPECT_EQ(server.connection(0).closedByServer, c.closes);
    }
}

TEST(TestServerReply, DefaultPolicyAppliesToUnlistedNamesAndPoliciesChangeBetweenRequests) {
    TestServer server;
    server.setDefaultPolicy(ReplyPolicy::negative(-3));
    Client client(server.port());
    client.handshake("n");
    client.read(5);
    client.send(classRequest("a/A", {}));
    EXPECT_EQ(client.read(4), (Bytes{0xFF, 0xFF, 0xFF, 0xFD}));
    // The previous answer has been read in full, so this change can only affect the next request
    // on the same connection.
    server.setPolicy("a/A", ReplyPolicy::replace({9}, {5}));
    client.send(classRequest("a/A", {}));
    EXPECT_EQ(client.read(13), (Bytes{0, 0, 0, 1, 9, 0, 0, 0, 1, 0, 0, 0, 5}));
    // Clearing drops the entry for a/A but keeps the default policy, so the last request gets -3
    // again, FF FF FF FD.
    server.clearPolicies();
    client.send(classRequest("a/A", {}));
    EXPECT_EQ(client.read(4), (Bytes{0xFF, 0xFF, 0xFF, 0xFD}));
}

// ---------------------------------------------------------------------------
// Recording

TEST(TestServerRecord, KeepsRequestFieldsFlushAndRawBytes) {
    TestServer server;
    Client client(server.port());
    // The class body holds each byte value once, so a value that is translated, dropped or taken
    // for a terminator would show.
    Bytes every(256);
    for (int i = 0; i < 256; ++i) every[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    // The handshake is built by hand here so that the test holds the complete stream from its
    // first byte and can compare it with received.
    Bytes hello = WireWriter().i32(quvproto::kMagic).utf("my-client").bytes();
    Bytes sent = concat({hello, classRequest("x/Empty", {}), classRequest("x/All", every),
                         Bytes{quvproto::kMsgFlush}});
    client.send(sent);
    // The handshake answer takes five bytes and the two unchanged replies four each, 13 in all.
    // Reading them before closing shows that both requests were answered.
    EXPECT_EQ(client.read(5 + 4 + 4).size(), 13u);
    client.close();
    ASSERT_TRUE(server.waitForFinished(1, seconds(5)));

    auto conns = server.connections();
    ASSERT_EQ(conns.size(), 1u);
    const auto& r = conns[0];
    EXPECT_EQ(r.received, sent);
    EXPECT_EQ(r.clientName, "my-client");
    ASSERT_EQ(r.requests.size(), 2u);
    EXPECT_EQ(r.requests[0].name, "x/Empty");
    EXPECT_EQ(r.requests[0].length, 0);
    EXPECT_TRUE(r.requests[0].classBytes.empty());
    EXPECT_EQ(r.requests[1].name, "x/All");
    EXPECT_EQ(r.requests[1].length, 256);
    EXPECT_EQ(r.requests[1].classBytes, every);
    EXPECT_TRUE(r.flushReceived());
    EXPECT_FALSE(r.parseError) << r.parseErrorText;
    EXPECT_FALSE(r.closedByServer);
}

// serverCloses separates bytes the server can reject at once from input that is merely incomplete.
struct GarbageCase {
    const char* label;
    Bytes afterHandshake;
    bool serverCloses;
};

TEST(TestServerRecord, FlagsBytesThatAreNotTheProtocol) {
    // 50 opens a class request, followed by the name, the class length and the class bytes. The
    // last case promises ten class bytes and delivers one, so the server goes on waiting and the
    // error appears only when the client closes.
    const GarbageCase cases[] = {
        {"unknown message code", {77}, true},
        {"negative class length", WireWriter().u8(50).utf("a").i32(-4).bytes(), true},
        {"cut off inside the class bytes", WireWriter().u8(50).utf("a").i32(10).u8(1).bytes(),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestServer server;
        Client client(server.port());
        client.handshake("n");
        client.read(5);
        client.send(c.afterHandshake);
        // The check is limited to the rejected cases; after cut-off input the server is still
        // waiting for more, and so would this read be.
        if (c.serverCloses) {
            EXPECT_TRUE(client.atEnd());
        }
        client.close();
        ASSERT_TRUE(server.waitForFinished(1, seconds(5)));
        auto r = server.connection(0);
        EXPECT_TRUE(r.parseError);
        EXPECT_FALSE(r.parseErrorText.empty());
        // A request is recorded only once it is complete, so the name read before the error leaves
        // no entry.
        EXPECT_TRUE(r.requests.empty());
    }
}

TEST(TestServerRecord, WrongMagicIsRecordedAsReceived) {
    TestServer server;
    Client client(server.port());
    client.send(WireWriter().i32(0x12345678).utf("n").bytes());
    // The result is not checked: this test pins what is recorded for a wrong magic, not what the
    // server answers to it.
    client.read(5);
    client.close();
    ASSERT_TRUE(server.waitForFinished(1, seconds(5)));
    auto r = server.connection(0);
    EXPECT_EQ(r.magic, 0x12345678);
    EXPECT_TRUE(r.parseError);
}

TEST(TestServerRecord, LargeClassesAndManyRequestsOnOneConnection) {
    TestServer server;
    Bytes big(4u << 20);
    // 31 is odd, so each run of 256 bytes takes every value once, and a lost byte would visibly
    // shift all that follow.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
    Bytes bigReply(3u << 20, 0x5A);
    server.setPolicy("big/Big", ReplyPolicy::replace(bigReply, {1, 2}));
    server.setDefaultPolicy(ReplyPolicy::replace({1, 2, 3}, {4}));

    auto start = Clock::now();
    Client client(server.port());
    client.handshake("n");
    client.read(5);
    client.send(classRequest("big/Big", big));
    // The length takes 4 bytes, and the id count with its two ids another 12.
    Bytes reply = client.read(4 + bigReply.size() + 12);
    ASSERT_EQ(reply.size(), 4 + bigReply.size() + 12);
    // The size was asserted above, so the range starting four bytes in is sure to hold everything
    // that is compared.
    EXPECT_TRUE(std::equal(bigReply.begin(), bigReply.end(), reply.begin() + 4));
    const Bytes small = {0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 1, 0, 0, 0, 4};
    for (int i = 0; i < 300; ++i) {
        client.send(classRequest("s/C" + std::to_string(i), {0xCA, 0xFE}));
        ASSERT_EQ(client.read(small.size()), small) << "request " << i;
    }
    client.close();
    ASSERT_TRUE(server.waitForFinished(1, seconds(5)));
    // The limit covers both large transfers and 300 small round trips, so a delay of some 40 ms on
    // each small exchange would already exceed it.
    EXPECT_LT(Clock::now() - start, seconds(10));
    auto r = server.connection(0);
    // One large request and 300 small ones make 301, so the last has index 300 and the name
    // s/C299.
    ASSERT_EQ(r.requests.size(), 301u);
    EXPECT_EQ(r.requests[0].classBytes, big);
    EXPECT_EQ(r.requests[300].name, "s/C299");
}

// ---------------------------------------------------------------------------
// Concurrency and shutdown

TEST(TestServerConnections, ServesAConnectionWhileAnotherWaits) {
    TestServer server;
    server.setPolicy("a/A", ReplyPolicy::replace({1}, {11}));
    server.setPolicy("b/B", ReplyPolicy::replace({2}, {22}));
    // The clients connect in this order, so a is connection 0 and b is connection 1, as the
    // records checked at the end rely on.
    Client a(server.port());
    Client b(server.port());
    a.handshake("a");
    EXPECT_EQ(a.read(5).size(), 5u);
    // a now idles in the middle of its session; b is served meanwhile.
    b.handshake("b");
    EXPECT_EQ(b.read(5).size(), 5u);
    b.send(classRequest("b/B", {}));
    EXPECT_EQ(b.read(13), (Bytes{0, 0, 0, 1, 2, 0, 0, 0, 1, 0, 0, 0, 22}));
    a.send(classRequest("a/A", {}));
    EXPECT_EQ(a.read(13), (Bytes{0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 11}));
    a.close();
    b.close();
    ASSERT_TRUE(server.waitForFinished(2, seconds(5)));
    auto conns = server.connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].clientName, "a");
    EXPECT_EQ(conns[1].clientName, "b");
    ASSERT_EQ(conns[0].requests.size(), 1u);
    EXPECT_EQ(conns[0].requests[0].name, "a/A");
}

// A run of messages that arrive together is taken one after another: many
// flushes and requests in one send, each answered in order.
TEST(TestServerConnections, PipelinedMessagesAreAllServed) {
    TestServer server;
    // With neither raw bytes nor requests kept, the test depends on the counters classesAnswered
    // and flushCount, which must advance all the same.
    server.setRecordRaw(false);
    server.setKeepRequests(false);
    Client client(server.port());
    client.handshake("pipelined");
    ASSERT_EQ(client.read(5).size(), 5u);
    // A flush is a single byte, so this makes 200000 complete messages ahead of the first class
    // request.
    Bytes burst(200000, quvproto::kMsgFlush);
    const size_t requests = 2000;
    for (size_t i = 0; i < requests; ++i) {
        Bytes one = classRequest("p/C", {1});
        burst.insert(burst.end(), one.begin(), one.end());
    }
    // The whole burst is sent before any reply is read. The replies come to only 8000 bytes, few
    // enough to wait in ordinary socket buffers while the client is still sending.
    ASSERT_TRUE(client.send(burst));
    EXPECT_EQ(client.read(4 * requests), Bytes(4 * requests, 0));
    // Waiting for the counter keeps the check independent of whether it is raised before or after
    // the reply goes out. The empty test guards rs[0].
    ASSERT_TRUE(server.waitUntil(
        [&](auto& rs) { return !rs.empty() && rs[0].classesAnswered == requests; }, seconds(5)));
    // The flushes come before the requests in the stream, so once the last request is answered
    // they have all been counted.
    EXPECT_EQ(server.connection(0).flushCount, 200000);
}

// Messages that arrive together with one whose answer is made elsewhere (a
// reply delay) wait for it, and a message cut between two sends is put
// together: every request is seen whole and answered in order.
TEST(TestServerConnections, MessagesAroundADelayedAnswerOrASplitAreServedInOrder) {
    struct Case {
        const char* label;
        milliseconds delay;
        bool handshakeTooInTheFirstSend;
        size_t cutInLast;  // bytes of the last request sent later (0: none)
    };
    const Case cases[] = {
        {"together", milliseconds(0), false, 0},
        {"together, each answer delayed", milliseconds(20), false, 0},
        {"with the handshake", milliseconds(0), true, 0},
        {"with the handshake, delayed", milliseconds(20), true, 0},
        {"last one cut in its class bytes", milliseconds(0), false, 1500},
        {"last one cut in its name, delayed", milliseconds(20), false, 2000 + 4 + 2},
    };
    const Bytes body(2000, 0x42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TestServer server;
        server.setReplyDelay(c.delay);
        for (int i = 0; i < 4; ++i) {
            server.setPolicy("o/C" + std::to_string(i),
                             ReplyPolicy::replace({static_cast<uint8_t>(i)}, {i}));
        }
        Bytes burst;
        for (int i = 0; i < 4; ++i) {
            Bytes one = classRequest("o/C" + std::to_string(i), body);
            one.back() = static_cast<uint8_t>(i);
            burst.insert(burst.end(), one.begin(), one.end());
            if (i == 1) burst.push_back(quvproto::kMsgFlush);
        }
        const Bytes later(burst.end() - static_cast<std::ptrdiff_t>(c.cutInLast), burst.end());
        burst.resize(burst.size() - c.cutInLast);
        Client client(server.port());
        if (c.handshakeTooInTheFirstSend) {
            const Bytes hello = quvproto::encodeHandshake("o");
            burst.insert(burst.begin(), hello.begin(), hello.end());
        } else {
            client.handshake("o");
            ASSERT_EQ(client.read(5).size(), 5u);
        }
        ASSERT_TRUE(client.send(burst));
        if (!later.empty()) {
            std::this_thread::sleep_for(milliseconds(50));
            ASSERT_TRUE(client.send(later));
        }
        if (c.handshakeTooInTheFirstSend) {
            ASSERT_EQ(client.read(5).size(), 5u);
        }
        for (uint8_t i = 0; i < 4; ++i) {
            EXPECT_EQ(client.read(13), (Bytes{0, 0, 0, 1, i, 0, 0, 0, 1, 0, 0, 0, i}))
                << "answer " << int(i);
        }
        client.close();
        ASSERT_TRUE(server.waitForFinished(1, seconds(5)));
        auto r = server.connection(0);
        EXPECT_FALSE(r.parseError) << r.parseErrorText;
        EXPECT_EQ(r.flushCount, 1);
        ASSERT_EQ(r.requests.size(), 4u);
        for (uint8_t i = 0; i < 4; ++i) {
            Bytes expected = body;
            expected.back() = i;
            EXPECT_EQ(r.requests[i].name, "o/C" + std::to_string(i));
            EXPECT_EQ(r.requests[i].classBytes, expected) << "request " << int(i);
        }
    }
}

// A handler that keeps no request still sees each one's own bytes, whatever
// the sizes before it (small, large, empty, arriving in one piece or many).
TEST(TestServerConnections, EachRequestCarriesItsOwnBytesWhenNoneIsKept) {
    TestServer server;
    server.setKeepRequests(false);
    std::mutex mu;
    std::vector<Bytes> seen;
    TestServer::Hooks hooks;
    hooks.answer = [&](int, const quvtest::ClassRequest& req) -> std::optional<ReplyPolicy> {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(req.classBytes);
        return std::nullopt;
    };
    server.setHooks(hooks);
    const size_t sizes[] = {3000, 10, 0, 200000, 5, 65536, 1};
    Client client(server.port());
    client.handshake("own");
    ASSERT_EQ(client.read(5).size(), 5u);
    std::vector<Bytes> sent;
    for (size_t k = 0; k < std::size(sizes); ++k) {
        Bytes b(sizes[k]);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + k);
        sent.push_back(b);
        ASSERT_TRUE(client.send(classRequest("own/C", b)));
        ASSERT_EQ(client.read(4), (Bytes{0, 0, 0, 0})) << "request " << k;
    }
    client.close();
    ASSERT_TRUE(server.waitForFinished(1, seconds(5)));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, sent);
}

// With a time limit, a connection that never completes its handshake is
// closed; one that does is served for as long as it stays.
TEST(TestServerConnections, HandshakeTimeLimitClosesSlowClientsOnly) {
    TestServer server;
    server.setHandshakeLimit(milliseconds(300));
    Client slow(server.port());
    // Two bytes are not a complete handshake: sending something does not lift the limit, only
    // finishing the handshake does.
    slow.send({0x03, 0xA7});
    Client prompt(server.port());
    prompt.handshake("prompt");
    ASSERT_EQ(prompt.read(5).size(), 5u);
    EXPECT_TRUE(slow.readsToEnd());
    // 400 ms is longer than the 300 ms limit, so the next request proves that the limit no longer
    // applies to a client that completed its handshake.
    std::this_thread::sleep_for(milliseconds(400));
    prompt.send(classRequest("a/B", {1}));
    EXPECT_EQ(prompt.read(4), (Bytes{0, 0, 0, 0}));
    // Waits for one finished connection, not two, because the prompt client is still open.
    ASSERT_TRUE(server.waitForFinished(1, seconds(2)));
    auto r = server.connection(0);
    EXPECT_TRUE(r.finished);
    // The limit of 300 ms appears in the text converted to seconds.
    EXPECT_EQ(r.parseErrorText, "no handshake within 0.3 s");
    EXPECT_FALSE(server.connection(1).finished);
}

// The two flags say how far the client goes before both sides fall silent: connected only,
// handshake sent, or class request sent as well.
struct StallCase {
    const char* label;
    HandshakeFault fault;
    bool sendHandshake;
    bool sendRequest;
};

TEST(TestServerConnections, StopReturnsPromptlyWithStalledPeers) {
    const StallCase cases[] = {
        {"silent client", HandshakeFault::none(), false, false},
        {"stall before host id", HandshakeFault::stallBeforeHostId(), true, false},
        {"stall inside config", HandshakeFault::stallInConfig(0), true, false},
        {"stalled class reply", HandshakeFault::none(), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Held by pointer so that it can be destroyed after stop() while the client is still open.
        // As a plain local it would outlive the client, which is declared later.
        auto server = std::make_unique<TestServer>();
        server->setHandshakeFault(c.fault);
        // This matters only in the last case, the only one that sends a class request.
        server->setDefaultPolicy(ReplyPolicy::stall());
        Client client(server->port());
        // The connection must be known to the server first, or stop() could return quickly simply
        // for having nothing to end.
        ASSERT_TRUE(server->waitForConnections(1, seconds(5)));
        if (c.sendHandshake) client.handshake("n");
        if (c.sendRequest) {
            client.read(5);
            client.send(classRequest("s/Stalled", {1}));
            // The request is recorded although its reply never comes, so this wait brings the
            // server to the stalled reply before stop() is called.
            ASSERT_TRUE(server->waitForRequests(1, seconds(5)));
        }
        // Shows that the connection really is stuck; if it had ended by itself, the timing of
        // stop() would prove nothing.
        EXPECT_FALSE(server->waitForFinished(1, milliseconds(100)));
        auto start = Clock::now();
        server->stop();
        EXPECT_LT(Clock::now() - start, seconds(2));
        // Checked without waiting: when stop() returns, the stalled connection must already count
        // as finished.
        EXPECT_EQ(server->finishedCount(), 1);
        server.reset();
    }
}

// ---------------------------------------------------------------------------
// Files and the child-process runner

TEST(TestSupportFiles, LoadsWholeFilesAndTempDirCleansUp) {
    // Declared outside the inner scope so that the path is still known after TempDir has been
    // destroyed.
    std::string dir;
    {
        quvtest::TempDir tmp;
        dir = tmp.path();
        // 70000 bytes is more than 64 KiB, so a loader that stopped after one buffer of that size
        // would return too little.
        Bytes data(70000);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
        {
            // The inner scope closes the stream and so writes out its buffer before the file is
            // loaded.
            std::ofstream out(tmp.file("A.class"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(data.data()),
                      static_cast<std::streamsize>(data.size()));
        }
        ::mkdir(tmp.file("sub").c_str(), 0700);
        // The temporary stream closes at the end of the statement. A file inside a subdirectory
        // means that cleanup must be recursive, because a directory that is not empty cannot
        // simply be removed.
        std::ofstream(tmp.file("sub/x")) << "x";
        EXPECT_EQ(quvtest::loadClassFile(tmp.file("A.class")), data);
        EXPECT_THROW(quvtest::loadClassFile(tmp.file("missing.class")), std::runtime_error);
    }
    struct stat st;
    EXPECT_NE(::stat(dir.c_str(), &st), 0);
}

TEST(TestSupportAgentArgs, BuildsTheUsualArgumentsAndLeavesOutWhatIsUnset) {
    // Agent path, host and boot class path are left alone, so their expected arguments show the
    // defaults. The order of the list is part of the comparison.
    auto all = quvtest::agentArgs(1234, [] {
        quvtest::AgentOptions o;
        o.verbose = "1";
        o.cachePath = "/c";
        o.clientName = "me";
        return o;
    }());
    std::vector<std::string> expected = {"-agentpath:" QUV_AGENT_PATH,
                                         "-Dcollector-host=127.0.0.1",
                                         "-Dcollector-port=1234",
                                         "-Dagent-verbose=1",
                                         "-Dagent-cache-path=/c",
                                         "-Dclient-name=me",
                                         "-Xbootclasspath/a:" QUV_JAVA_CLASSES "/companion"};
    EXPECT_EQ(all, expected);

    // These options are on by default and have to be switched off one by one; the others, such as
    // verbose and cachePath, start unset and add nothing.
    quvtest::AgentOptions none;
    none.agentPath.reset();
    none.host.reset();
    none.includePort = false;
    none.bootClassPath.reset();
    EXPECT_TRUE(quvtest::agentArgs(1, none).empty());

    quvtest::AgentOptions text;
    // portText takes the place of the numeric port, which makes it possible to pass a value that
    // is not a number.
    text.portText = "abc";
    auto withText = quvtest::agentArgs(1, text);
    EXPECT_NE(std::find(withText.begin(), withText.end(), "-Dcollector-port=abc"), withText.end());
}

TEST(TestSupportRunner, RunsJavaVersion) {
    quvtest::JavaCommand cmd;
    cmd.args = {"-version"};
    auto r = quvtest::runJava(cmd);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    // java -version prints to standard error, which is why the text is looked for there and
    // standard output must be empty.
    EXPECT_NE(r.err.find("version"), std::string::npos) << r.describe();
    EXPECT_TRUE(r.out.empty()) << r.describe();
}

// status is the value the runner reports, which for a process ended by a signal is 128 plus the
// signal number.
struct ShellCase {
    const char* label;
    std::string script;
    int status;
    std::string out;
    std::string err;
};

TEST(TestSupportRunner, CapturesStatusAndBothStreams) {
    // The shell sends itself signal 15, so the runner must report 143. Status 255 must come back
    // as 255 and not as -1. cat returns at once only if standard input is empty; on an inherited
    // terminal it would wait until the time limit.
    const ShellCase cases[] = {
        {"exit code and both streams", "echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"exit status 255", "exit 255", 255, "", ""},
        {"killed by a signal", "kill -TERM $$", 128 + 15, "", ""},
        {"environment added", "echo \"$QUV_RUNNER_PROBE\"", 0, "probe value\n", ""},
        {"stdin is empty", "cat; echo done", 0, "done\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        quvtest::JavaCommand cmd;
        cmd.java = "/bin/sh";
        cmd.args = {"-c", c.script};
        cmd.env = {{"QUV_RUNNER_PROBE", "probe value"}};
        cmd.timeoutSeconds = 10;
        auto r = quvtest::runJava(cmd);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(TestSupportRunner, LargeOutputOnBothStreamsAndWorkDir) {
    quvtest::TempDir tmp;
    quvtest::JavaCommand cmd;
    cmd.java = "/bin/sh";
    // Both outputs are far larger than a pipe holds, and all of standard output is written before
    // standard error starts. A runner that read one stream to its end before the other could block
    // forever, so both must be drained together.
    cmd.args = {"-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; pwd >&2"};
    cmd.workDir = tmp.path();
    cmd.timeoutSeconds = 20;
    auto r = quvtest::runJava(cmd);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.size(), 3000000u);
    // The zero bytes are followed by the working directory as printed by pwd, plus one newline.
    EXPECT_EQ(r.err.size(), 2000000u + tmp.path().size() + 1);
    EXPECT_EQ(r.err.substr(2000000), tmp.path() + "\n");
}

// Sets (or, with nullptr, removes) a variable of this process for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the variable changes, because the pointer from getenv may
        // not stay valid after setenv or unsetenv.
        const char* old = std::getenv(name);
        if (old) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back what the constructor found. Objects for the same variable must be destroyed in
    // reverse order of creation, as nested scopes do, or an outdated value would be left behind.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    // A copy would restore the variable a second time, possibly after its value had changed again.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    // Empty when the variable was not set at all, which differs from a variable set to an empty
    // string: the first is removed again, the second is set back.
    std::optional<std::string> old_;
};

// QUV_JVM_LD_PRELOAD and its companions reach the child only, the command's
// own variables win, and without QUV_JVM_LD_PRELOAD nothing changes.
TEST(TestSupportRunner, SanitizerEnvironmentGoesToTheChildOnly) {
    const std::string script = "echo \"$LD_PRELOAD|$ASAN_OPTIONS|$UBSAN_OPTIONS\"";
    // Removing the variable here makes a null result from getenv below mean that the runner did
    // not change this process.
    ScopedEnv ownPreload("LD_PRELOAD", nullptr);
    ScopedEnv ownAsan("ASAN_OPTIONS", "parent");
    ScopedEnv ownUbsan("UBSAN_OPTIONS", "parent");
    ScopedEnv asan("QUV_JVM_ASAN_OPTIONS", "handle_segv=0");
    ScopedEnv ubsan("QUV_JVM_UBSAN_OPTIONS", "child");
    struct Case {
        const char* label;
        const char* preload;
        std::vector<std::pair<std::string, std::string>> env;
        std::string out;
    };
    // In the second case UBSAN_OPTIONS would be child, but the command's own mine replaces it.
    // Without a preload, or with an empty one, the first field is blank and both options keep the
    // value parent inherited from this process.
    const Case cases[] = {
        {"preload set", "libm.so.6", {}, "libm.so.6|handle_segv=0|child\n"},
        {"command wins",
         "libm.so.6",
         {{"UBSAN_OPTIONS", "mine"}},
         "libm.so.6|handle_segv=0|mine\n"},
        {"no preload", nullptr, {}, "|parent|parent\n"},
        {"empty preload", "", {}, "|parent|parent\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Created anew in each round and restored at its end, so no case sees the preload of the
        // one before.
        ScopedEnv preload("QUV_JVM_LD_PRELOAD", c.preload);
        quvtest::JavaCommand cmd;
        cmd.java = "/bin/sh";
        cmd.args = {"-c", script};
        cmd.env = c.env;
        cmd.timeoutSeconds = 10;
        auto r = quvtest::runJava(cmd);
        EXPECT_EQ(r.exitStatus, 0) << r.describe();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
        EXPECT_STREQ(std::getenv("ASAN_OPTIONS"), "parent");
    }
}

// Runs whose output holds a sanitizer report or a JNI check warning are
// saved in QUV_JVM_REPORT_DIR, on either stream; clean runs are not.
TEST(TestSupportRunner, SavesRunsWithSanitizerReports) {
    quvtest::TempDir tmp;
    // Declared after tmp and so restored first: the variable never names a directory that has
    // already been removed.
    ScopedEnv dir("QUV_JVM_REPORT_DIR", tmp.path().c_str());
    // The first case shows that the word WARNING alone is not enough. The third and fourth exit
    // with status 0 and are still saved, so the text decides and not the status; the fourth prints
    // to standard output.
    const struct {
        const char* script;
        bool saved;
    } cases[] = {
        {"echo clean; echo 'WARNING: something else' >&2", false},
        {"echo 'x.cpp:1:2: runtime error: signed integer overflow' >&2; exit 1", true},
        {"echo '==1==ERROR: AddressSanitizer: heap-buffer-overflow' >&2", true},
        {"echo 'WARNING in native method: JNI call made without checking exceptions'", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The directory is emptied and made again at the same path, so the file count covers this
        // run only and TempDir still finds what it has to remove.
        std::filesystem::remove_all(tmp.path());
        std::filesystem::create_directory(tmp.path());
        quvtest::JavaCommand cmd;
        cmd.java = "/bin/sh";
        cmd.args = {"-c", c.script};
        cmd.timeoutSeconds = 10;
        quvtest::runJava(cmd);
        std::vector<std::string> files;
        for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
            files.push_back(e.path().string());
        }
        // An assertion that stops the test, because files[0] is used below.
        ASSERT_EQ(files.size(), c.saved ? 1u : 0u);
        if (c.saved) {
            std::ifstream in(files[0]);
            // The extra parentheses around the first argument keep this from being parsed as a
            // function declaration.
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the report begins with the command line.
            EXPECT_EQ(text.rfind("/bin/sh -c ", 0), 0u) << text;
            EXPECT_NE(text.find("exit status"), std::string::npos) << text;
        }
    }
}

// Gone, or a zombie nobody has reaped yet.
bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only checks that the process exists. A zombie still exists by
    // this test, hence the look at its state below.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one marks its end. If the process vanished in between, the line is
    // empty, nothing is found and it counts as gone.
    auto close = line.rfind(')');
    // The state letter follows the name after one space: "12 (sleep) Z 1" matches, "12 (sleep) S
    // 1" does not.
    return close == std::string::npos || line.compare(close, 3, ") Z") == 0;
}

TEST(TestSupportRunner, TimeoutKillsTheWholeProcessGroup) {
    quvtest::TempDir tmp;
    const std::string pidFile = tmp.file("pid");
    struct Case {
        const char* label;
        std::string program;
        std::vector<std::string> args;
        bool writesPid;
    };
    // Both programs would run for ten seconds if left alone. In the second, the shell writes the
    // pid of its background sleep to the file, so the test can follow a process that the runner
    // did not start itself.
    const Case cases[] = {
        {"plain sleep", "/bin/sleep", {"10"}, false},
        // The background sleep keeps the output pipes open and must die with
        // the group.
        {"child holding the pipes",
         "/bin/sh",
         {"-c", "sleep 10 & echo $! > " + pidFile + "; wait"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        quvtest::JavaCommand cmd;
        cmd.java = c.program;
        cmd.args = c.args;
        cmd.timeoutSeconds = 1;
        auto r = quvtest::runJava(cmd);
        EXPECT_TRUE(r.timedOut);
        // The time limit ends the program with signal 9, reported as 137.
        EXPECT_EQ(r.exitStatus, 128 + 9);
        // The lower bound leaves a little room for timer rounding. The upper one shows that the
        // runner did not wait for a surviving process to close the pipes after ten seconds.
        EXPECT_GE(r.seconds, 0.9);
        EXPECT_LT(r.seconds, 1.8);
        if (c.writesPid) {
            pid_t pid = 0;
            std::ifstream(pidFile) >> pid;
            // A failed read leaves 0, and kill with pid 0 would address the test's own process
            // group, so the test stops here in that case.
            ASSERT_GT(pid, 0);
            // The background sleep is not a direct child of this process and its end cannot be
            // waited for, so its state is polled every 10 ms for up to two seconds.
            auto until = Clock::now() + seconds(2);
            while (!processGone(pid) && Clock::now() < until) {
                ::usleep(10000);
            }
            EXPECT_TRUE(processGone(pid));
        }
    }
}

TEST(TestSupportRunner, UnknownProgramThrows) {
    quvtest::JavaCommand cmd;
    cmd.java = "/nonexistent/quv/java";
    // A program that cannot be started is reported by an exception, so it cannot be mistaken for
    // one that ran and returned a failing status.
    EXPECT_THROW(quvtest::runJava(cmd), std::runtime_error);
}

}  // namespace
