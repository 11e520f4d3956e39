#include "link/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache_rules.h"
#include "counting_memory.h"
#include "duplex_stream.h"
#include "entry/connect.h"
#include "test_settings.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

DuplexStream streamOf(const std::string& bytes) { return DuplexStream(bytes); }

// Taking ints lets values such as 0xFF be listed without a cast at each use, and zero bytes are
// kept because the string grows by push_back.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// Frames text as the protocol does, with a two-byte big-endian length: "ws" becomes 00 02 w s. The
// text must be shorter than 65536 bytes for the length to be right.
std::string utf(const std::string& text) {
    return bytes({static_cast<int>(text.size() >> 8), static_cast<int>(text.size() & 0xFF)}) + text;
}

class ProtocolTest : public testing::Test {
  protected:
    TestSettings guard;
};

TEST_F(ProtocolTest, HandshakeSendsMagicAndNameThenReadsHostId) {
    startSettings().propVerbose = 0;
    DuplexStream s(bytes({0, 0, 0, 0x2A}));
    EXPECT_EQ(performHandshake(&s, "no-name").value(), 42);
    EXPECT_EQ(s.written(), bytes({0x03, 0xA7, 0x1B, 0xE0, 0x00, 0x07}) + "no-name");
}

TEST_F(ProtocolTest, HandshakeLinesByLevel) {
    struct Case {
        int level;
        std::string expected;
    } cases[] = {
        {0, ""},
        {1, "Sending client name: me\n"},
        {2, "Sending client name: me\nAssigned host id: -5\n"},
    };
    for (const Case& c : cases) {
        startSettings().propVerbose = c.level;
        DuplexStream s(bytes({0xFF, 0xFF, 0xFF, 0xFB}));
        CaptureStdout();
        const int32_t hostId = performHandshake(&s, "me").value();
        EXPECT_EQ(GetCapturedStdout(), c.expected) << c.level;
        EXPECT_EQ(hostId, -5);
    }
}

// A block and the host id it is checked against, then the values expected both in the
// Configuration that was read and in the settings once it is stored.
struct ConfigCase {
    const char* what;
    std::string block;
    int32_t hostId;
    int32_t skipCore, capture, hostBits;
    const char* workingSet;
    const char* structDbId;
    const char* prefix;
};

TEST_F(ProtocolTest, ConfigurationBlocks) {
    const char* defaultPrefix = "efff3fbfd661dbfbf88c725e82a10c2c";  // "undefined/undefined"
    ConfigCase cases[] = {
        {"only the end", bytes({90}), 0, 0, 0, 8, "undefined", "undefined", defaultPrefix},
        {"zero host bits", bytes({84, 0, 90}), 0, 0, 0, 0, "undefined", "undefined", defaultPrefix},
        {"last value wins", bytes({84, 16, 84, 4, 90}), 15, 0, 0, 4, "undefined", "undefined",
         defaultPrefix},
        {"unknown codes skipped", bytes({82, 87, 81, 1, 90}), 0, 1, 0, 8, "undefined", "undefined",
         defaultPrefix},
        {"two means yes", bytes({81, 2, 83, 2, 90}), 0, 2, 2, 8, "undefined", "undefined",
         defaultPrefix},
        {"strings", bytes({85}) + utf("ws") + bytes({86}) + utf("db") + bytes({90}), 0, 0, 0, 8,
         "ws", "db", "300093c75896d34069b4072258764d33"},
        {"wide host bits", bytes({84, 40, 90}), 0x7FFFFFFF, 0, 0, 40, "undefined", "undefined",
         defaultPrefix},
    };
    for (const ConfigCase& c : cases) {
        TestSettings perCase;
        startSettings().propVerbose = 0;
        auto s = streamOf(c.block);
        Configuration got = readConfiguration(&s, c.hostId).value();
        EXPECT_EQ(got.cfgSkipCoreClasses, c.skipCore) << c.what;
        EXPECT_EQ(got.cfgCaptureExceptions, c.capture) << c.what;
        EXPECT_EQ(got.cfgHostBits, c.hostBits) << c.what;
        EXPECT_EQ(got.workingSet, c.workingSet) << c.what;
        EXPECT_EQ(got.structDbId, c.structDbId) << c.what;
        EXPECT_EQ(classCachePrefixOf(got.workingSet, got.structDbId), c.prefix) << c.what;
        EXPECT_EQ(runSettings().cfgHostBits, 8) << c.what << ": reading stores nothing";

        storeConfiguration(got, classCachePrefixOf(got.workingSet, got.structDbId));
        EXPECT_EQ(runSettings().cfgSkipCoreClasses, c.skipCore) << c.what;
        EXPECT_EQ(runSettings().cfgCaptureExceptions, c.capture) << c.what;
        EXPECT_EQ(runSettings().cfgHostBits, c.hostBits) << c.what;
        EXPECT_STREQ(runSettings().cfgWorkingSet, c.workingSet) << c.what;
        EXPECT_STREQ(runSettings().cfgStructDbId, c.structDbId) << c.what;
        EXPECT_STREQ(runSettings().classCachePrefix, c.prefix) << c.what;
    }
}

// A repeated string entry replaces the earlier one, and a stored string stays
// valid when a later configuration replaces the setting.
TEST_F(ProtocolTest, RepeatedStringsAndStoredValuesOutliveReplacement) {
    startSettings().propVerbose = 0;
    auto first = streamOf(bytes({85}) + utf("old") + bytes({85}) + utf("ws") + bytes({86}) +
                          utf(std::string("a\0b", 3)) + bytes({90}));
    Configuration c = readConfiguration(&first, 0).value();
    EXPECT_EQ(c.workingSet, "ws");
    EXPECT_EQ(c.structDbId, "a");  // a received NUL ends the string
    storeConfiguration(c, "p1");
    const char* stored = runSettings().cfgWorkingSet;
    auto second = streamOf(bytes({85}) + utf("next") + bytes({90}));
    configureFrom(&second);
    EXPECT_STREQ(runSettings().cfgWorkingSet, "next");
    EXPECT_STREQ(stored, "ws");
}

TEST_F(ProtocolTest, ConfigurationEchoAtLevelOne) {
    startSettings().propVerbose = 1;
    auto s = streamOf(bytes({82, 87, 81, 1, 83, 0, 84, 4}) + bytes({85}) + utf("ws") + bytes({86}) +
                      utf("db") + bytes({90}));
    CaptureStdout();
    configureFrom(&s);
    EXPECT_EQ(GetCapturedStdout(),
              "Skipping core classes: Yes\n"
              "Capture exceptions: No\n"
              "Host bits: 4\n"
              "Working set: ws\n"
              "Structure database id.: db\n"
              "Computing class cache prefix from: ws/db\n"
              "Class cache prefix: 300093c75896d34069b4072258764d33\n"
              "Config done.\n");
}

TEST_F(ProtocolTest, ConfigurationSilentAtLevelZero) {
    startSettings().propVerbose = 0;
    auto s = streamOf(bytes({81, 1, 84, 4, 90}));
    CaptureStdout();
    configureFrom(&s);
    EXPECT_EQ(GetCapturedStdout(), "");
}

// An id fits when it is not negative and is below 2 to the power of hostBits: 255 fits in 8 bits,
// 256 does not, and zero bits leave room for 0 alone. From 31 bits up each non-negative int32
// fits, so widths such as 32 or 255 need an answer without shifting a 32-bit value that far. A
// negative id is refused at 32 bits too.
TEST(HostIdCheck, FitsInHostBits) {
    struct Case {
        int32_t hostId, hostBits;
        bool fits;
    } cases[] = {
        {0, 0, true},    {1, 0, false},          {255, 8, true},          {256, 8, false},
        {-1, 8, false},  {20, 4, false},         {15, 4, true},           {0x7FFFFFFF, 31, true},
        {-1, 31, false}, {0x7FFFFFFF, 32, true}, {0x7FFFFFFF, 255, true}, {-1, 32, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostIdFits(c.hostId, c.hostBits), c.fits) << c.hostId << " in " << c.hostBits;
    }
}

// Each failure as the value the entry decides on: what failed and its line.
TEST_F(ProtocolTest, FailedConfigurations) {
    struct Case {
        const char* what;
        int32_t hostId;
        std::string block;
        LinkFault fault;
        const char* text;
    } cases[] = {
        {"host id 1 in zero bits", 1, bytes({84, 0, 90}), LinkFault::HostIdOverflow,
         "Host id overflow.\n"},
        {"host id 20 in four bits", 20, bytes({84, 16, 84, 4, 90}), LinkFault::HostIdOverflow,
         "Host id overflow.\n"},
        {"negative host id", -1, bytes({90}), LinkFault::HostIdOverflow, "Host id overflow.\n"},
        {"end of stream", 0, bytes({81, 1}), LinkFault::Lost,
         "Lost the connection to the instrumentation server while "
         "reading the configuration block."},
        {"value missing", 0, bytes({84}), LinkFault::Lost,
         "Lost the connection to the instrumentation server while "
         "reading the configuration block."},
        {"string cut short", 0, bytes({85, 0, 9}) + "abc", LinkFault::Lost,
         "Lost the connection to the instrumentation server while "
         "reading the configuration block."},
    };
    for (const Case& c : cases) {
        startSettings().propVerbose = 0;
        auto s = streamOf(c.block);
        LinkResult<Configuration> read = readConfiguration(&s, c.hostId);
        ASSERT_FALSE(read.ok()) << c.what;
        EXPECT_EQ(read.failure().fault, c.fault) << c.what;
        EXPECT_EQ(read.failure().text, c.text) << c.what;
    }
}

// Bytes that keep coming are bounded by the number of entries.
TEST_F(ProtocolTest, EndlessConfigurationBlockFails) {
    startSettings().propVerbose = 0;
    auto s = streamOf(std::string(MAX_CONFIG_ENTRIES - 1, '\x01') + bytes({90}));
    EXPECT_TRUE(readConfiguration(&s, 0).ok()) << "the last entry that is taken";
    auto endless = streamOf(std::string(MAX_CONFIG_ENTRIES + 10, '\x01') + bytes({90}));
    LinkResult<Configuration> read = readConfiguration(&endless, 0);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.failure().fault, LinkFault::NotThisProtocol);
}

TEST_F(ProtocolTest, FailedConfigurationStoresNothing) {
    startSettings().propVerbose = 0;
    auto s = streamOf(bytes({85}) + utf("ws") + bytes({84, 0, 90}));
    startSettings().cfgHostId = 1;
    ASSERT_TRUE(configureFrom(&s).has_value());
    EXPECT_STREQ(runSettings().cfgWorkingSet, "undefined");
    EXPECT_STREQ(runSettings().classCachePrefix, "bad");
    startSettings().cfgHostId = 0;
}

// Closed before any byte of the host id: the server turned the client down;
// closed within it: the connection was lost.
TEST_F(ProtocolTest, HandshakeWithoutHostIdFails) {
    startSettings().propVerbose = 0;
    struct Case {
        std::string answer;
        const char* peer;
        std::string text;
    } cases[] = {
        {"", "127.0.0.1:4711",
         "The instrumentation server at 127.0.0.1:4711 closed the connection before the "
         "handshake completed: it may be full, or may refuse this client."},
        {"", nullptr,
         "The instrumentation server closed the connection before the handshake completed: it "
         "may be full, or may refuse this client."},
        {bytes({0, 0}), "127.0.0.1:4711",
         "Lost the connection to the instrumentation server while reading the host id."},
    };
    for (const Case& c : cases) {
        DuplexStream s(c.answer);
        LinkResult<int32_t> hostId = performHandshake(&s, "no-name", c.peer);
        ASSERT_FALSE(hostId.ok());
        EXPECT_EQ(hostId.failure().fault, LinkFault::Lost);
        EXPECT_EQ(hostId.failure().text, c.text);
    }
}

TEST_F(ProtocolTest, PeerThatIsPlainlyNotThisProtocolIsNamed) {
    struct Case {
        const char* what;
        std::string answer;
        std::string line;
    } cases[] = {
        {"a web server", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
         "127.0.0.1:4711 is not an instrumentation server (it sent \"HTTP/1.1 400 Bad "
         "Request\\r\\n...\")"},
        {"a greeting without a line end", "SSH-2.0",
         "127.0.0.1:4711 is not an instrumentation server (it sent \"SSH-2.0\")"},
        {"quotes, backslashes and control bytes", std::string("<a \"\\\x01"),
         "127.0.0.1:4711 is not an instrumentation server (it sent \"<a \\\"\\\\\\x01\")"},
        {"an echo of the handshake", bytes({0x03, 0xA7, 0x1B, 0xE0, 0x00, 0x02}) + "me",
         "127.0.0.1:4711 is not an instrumentation server (it sent "
         "\"\\x03\\xa7\\x1b\\xe0\\x00\\x02me\")"},
    };
    for (const Case& c : cases) {
        startSettings().propVerbose = 0;
        DuplexStream s(c.answer);
        LinkResult<int32_t> hostId = performHandshake(&s, "me", "127.0.0.1:4711");
        ASSERT_FALSE(hostId.ok()) << c.what;
        EXPECT_EQ(hostId.failure().fault, LinkFault::NotThisProtocol) << c.what;
        EXPECT_EQ(hostId.failure().text, c.line) << c.what;
    }
}

TEST_F(ProtocolTest, HostIdsOfEveryByteValueButTextAreTaken) {
    // Each byte of these ids is a control byte or above 0x7E somewhere.
    for (int32_t id : {0, 1, 3, 255, 0x7FFFFFFF, -1, 0x48545400, 0x20202019}) {
        const std::string answer =
            bytes({(id >> 24) & 0xFF, (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF});
        DuplexStream s(answer + "HTTP/1.1");
        EXPECT_EQ(performHandshake(&s, "me", "peer").value(), id);
    }
}

TEST_F(ProtocolTest, OverlongClientNameFails) {
    std::string name(65536, 'n');
    startSettings().propVerbose = 0;
    DuplexStream s(bytes({0, 0, 0, 1}));
    LinkResult<int32_t> hostId = performHandshake(&s, name.c_str());
    ASSERT_FALSE(hostId.ok());
    EXPECT_EQ(hostId.failure().fault, LinkFault::NameTooLong);
    EXPECT_EQ(hostId.failure().text,
              "The client name is too long: it must be shorter than 65536 bytes.");
    EXPECT_EQ(s.written(), "") << "nothing sent";
}

// --- class exchange -------------------------------------------------------

TEST(ClassExchange, RequestLayout) {
    DuplexStream s("");
    const unsigned char data[] = {0xCA, 0xFE, 0xBA, 0xBE, 0x00};
    ASSERT_TRUE(sendClassRequest(&s, "a/B", data, 5).value());
    EXPECT_EQ(s.written(),
              bytes({50, 0, 3}) + "a/B" + bytes({0, 0, 0, 5, 0xCA, 0xFE, 0xBA, 0xBE, 0}));
    std::string tooLong(65536, 'c');
    EXPECT_FALSE(sendClassRequest(&s, tooLong.c_str(), data, 5).value());
}

TEST(ClassExchange, RepliesConsumeExactlyTheirBytes) {
    const std::string next = bytes({0x7E});
    struct Case {
        const char* what;
        std::string reply;
        int32_t length;
        std::vector<unsigned char> classBytes;
        std::vector<int32_t> ids;
    } cases[] = {
        {"unchanged", bytes({0, 0, 0, 0}), 0, {}, {}},
        {"replaced, no ids", bytes({0, 0, 0, 2, 0xAB, 0xCD, 0, 0, 0, 0}), 2, {0xAB, 0xCD}, {}},
        {"replaced with ids",
         bytes({0, 0, 0, 1, 0x11, 0, 0, 0, 2, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xF9}),
         1,
         {0x11},
         {5, -7}},
    };
    for (const Case& c : cases) {
        auto s = streamOf(c.reply + next);
        CountingMemory memory;
        {
            std::optional<ClassAnswer> answer = std::move(readClassReply(&s, memory).value());
            ASSERT_TRUE(answer.has_value()) << c.what;
            EXPECT_EQ(answer->length(), c.length) << c.what;
            EXPECT_EQ(answer->isInstrumented(), c.length > 0) << c.what;
            if (c.length > 0) {
                EXPECT_EQ(
                    std::vector<unsigned char>(answer->bytes(), answer->bytes() + answer->length()),
                    c.classBytes);
            }
            EXPECT_EQ(answer->ids(), c.ids) << c.what;
            EXPECT_EQ(memory.allocations, c.length > 0 ? 1 : 0) << c.what;
        }
        EXPECT_EQ(memory.outstanding(), 0) << c.what;
        EXPECT_EQ(s.get(), 0x7E) << c.what << ": stream out of step";
    }
}

// Below -1 the server keeps the class unchanged and asks that the answer not
// be cached; nothing follows the length.
TEST(ClassExchange, LengthsBelowMinusOneAreUnchangedAndUncached) {
    for (const std::string& length : {bytes({0xFF, 0xFF, 0xFF, 0xFE}),
                                      bytes({0xFF, 0xFF, 0xFC, 0x18}), bytes({0x80, 0, 0, 0})}) {
        auto s = streamOf(length + bytes({0x7E}));
        CountingMemory memory;
        LinkResult<std::optional<ClassAnswer>> reply = readClassReply(&s, memory);
        ASSERT_TRUE(reply.ok());
        ASSERT_TRUE(reply.value().has_value());
        EXPECT_FALSE(reply.value()->isInstrumented());
        EXPECT_FALSE(reply.value()->isCacheable());
        EXPECT_EQ(memory.allocations, 0);
        EXPECT_EQ(s.get(), 0x7E) << "stream out of step";
    }
    auto s = streamOf(bytes({0, 0, 0, 0}));
    CountingMemory memory;
    EXPECT_TRUE(readClassReply(&s, memory).value()->isCacheable()) << "length 0 is cached";
}

TEST(ClassExchange, FailedAllocationDropsTheReplyInStep) {
    auto s = streamOf(bytes({0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 1, 0, 0, 0, 9, 0x7E}));
    CountingMemory memory;
    memory.fail = true;
    EXPECT_FALSE(readClassReply(&s, memory).value().has_value());
    EXPECT_EQ(s.get(), 0x7E);
}

TEST(ClassExchange, BrokenReplies) {
    const std::string lost = "Lost the connection to the instrumentation server while reading ";
    struct Case {
        const char* what;
        std::string reply;
        LinkFault fault;
        std::string text;  // a prefix of the failure's line
    } cases[] = {
        {"error text", bytes({0xFF, 0xFF, 0xFF, 0xFF}) + utf("bad %s %d class"),
         LinkFault::ServerError, "bad %s %d class"},
        {"error text cut", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0, 9}) + "bad", LinkFault::Lost,
         lost + "the error text of a class reply."},
        {"no length", bytes({0, 0}), LinkFault::Lost, lost + "the length of a class reply."},
        {"class bytes cut", bytes({0, 0, 0, 9, 1, 2}), LinkFault::Lost,
         lost + "the class bytes of a class reply (fread: "},
        {"no count", bytes({0, 0, 0, 1, 1}), LinkFault::Lost,
         lost + "the method count of a class reply."},
        {"ids cut", bytes({0, 0, 0, 1, 1, 0, 0, 0, 3, 0, 0, 0, 1}), LinkFault::Lost,
         lost + "the method identifiers of a class reply."},
        // Waited for, unless a 32-bit process could never hold the ids.
        {"huge count, no ids", bytes({0, 0, 0, 1, 1, 0x7F, 0xFF, 0xFF, 0xFF}),
         sizeof(size_t) > 4 ? LinkFault::Lost : LinkFault::OutOfStep,
         sizeof(size_t) > 4 ? lost + "the method identifiers of a class reply."
                            : "The instrumentation server sent a method count too large for this "
                              "process (2147483647)."},
        {"negative count", bytes({0, 0, 0, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF}), LinkFault::OutOfStep,
         "The instrumentation server sent a negative method count (-1)."},
    };
    for (const Case& c : cases) {
        auto s = streamOf(c.reply);
        CountingMemory memory;
        {
            LinkResult<std::optional<ClassAnswer>> reply = readClassReply(&s, memory);
            ASSERT_FALSE(reply.ok()) << c.what;
            EXPECT_EQ(reply.failure().fault, c.fault) << c.what;
            EXPECT_EQ(reply.failure().text.rfind(c.text, 0), 0u)
                << c.what << ": " << reply.failure().text;
        }
        EXPECT_EQ(memory.outstanding(), 0) << c.what;
    }
}

// The message is the code 99 alone, with no length or payload after it.
TEST(ClassExchange, FlushMessageIsOneByte) {
    DuplexStream s("");
    sendFlush(&s);
    EXPECT_EQ(s.written(), bytes({99}));
}

}  // namespace
