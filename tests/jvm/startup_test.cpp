// Agent start-up, the handshake, the configuration block and shutdown, seen
// from a real JVM: every case starts java with the agent against the test
// server and checks stdout, stderr, the exit status and the bytes received.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

using jvmtest::hasLine;
using jvmtest::lines;
using jvmtest::linesInOrder;
using jvmtest::verbose;
using quvtest::AgentOptions;
using quvtest::Bytes;
using quvtest::ConfigBlock;
using quvtest::ConnectionRecord;
using quvtest::HandshakeFault;
using quvtest::JavaResult;
using quvtest::Jdk;
using quvtest::TestServer;

// Reaches every run here through javaCommand. The cases expect r.timedOut to be false, so a JVM
// that hangs shows up as a failed case after 30 seconds and does not block the whole suite.
constexpr double kJvmTimeoutSeconds = 30;
// Used by onlyConnection after runJava has returned, so it bounds only how long the server may
// take to finish with a connection, not how long the JVM runs.
constexpr std::chrono::seconds kServerWait{10};
// A fatal start-up error ends the VM at once; far less than the timeout.
constexpr double kPromptExitSeconds = 10;

// Expected as the first line of stdout at every verbosity level, the silent ones included.
const std::string kBanner = "Loading BCI agent - v2.3";
const std::string kSilent = "agent-verbose property not specified, going silent.";
// Start of the fatal line on stderr. expectFatalExit and StartupUnreachable append the message, so
// the texts in the case tables leave this part out.
const std::string kFatal = "FATAL ERROR, ABORTING: ";
// md5("undefined/undefined"): the prefix when the block sets neither name.
const std::string kDefaultPrefix = "efff3fbfd661dbfbf88c725e82a10c2c";

// Lines printed while the configuration block is read, in the order printed.
const std::vector<std::string> kConfigEchoPrefixes = {"Skipping core classes: ",
                                                      "Capture exceptions: ",
                                                      "Host bits: ",
                                                      "Working set: ",
                                                      "Structure database id.: ",
                                                      "Computing class cache prefix from: ",
                                                      "Class cache prefix: ",
                                                      "Config done."};

// Lines that only a verbose agent prints during start-up and shutdown.
const std::vector<std::string> kVerboseOnlyPrefixes = {"Property: collector-host=",
                                                       "Property: collector-port=",
                                                       "Connecting to ",
                                                       "Sending client name: ",
                                                       "Assigned host id: ",
                                                       "Skipping core classes: ",
                                                       "Capture exceptions: ",
                                                       "Host bits: ",
                                                       "Working set: ",
                                                       "Structure database id.: ",
                                                       "Computing class cache prefix from: ",
                                                       "Class cache prefix: ",
                                                       "Config done.",
                                                       "Sent flush"};

// compare() clamps the count to the length of s, so a line shorter than the prefix compares
// unequal and does not throw: "Config" against "Config done." gives false.
bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Keeps the matching lines in their original order and keeps repeats. Callers compare the whole
// result with an expected list, so a line that is missing, extra, doubled or out of order fails
// the case.
std::vector<std::string> withPrefix(const std::vector<std::string>& all,
                                    const std::vector<std::string>& prefixes) {
    std::vector<std::string> found;
    for (const auto& line : all) {
        for (const auto& p : prefixes) {
            if (startsWith(line, p)) {
                found.push_back(line);
                // One match is enough. Without the break, a line that fits two prefixes would be
                // listed twice and look like a repeated echo.
                break;
            }
        }
    }
    return found;
}

// Callers compare the result with an empty vector, or test empty(), to show that none of the given
// lines was printed.
std::vector<std::string> linesStartingWith(const std::string& text,
                                           const std::vector<std::string>& prefixes) {
    return withPrefix(lines(text), prefixes);
}

// Turns n bytes into 3n - 1 characters: two upper-case digits per byte with a space between bytes
// and none at the ends. StartupProperties relies on that length to work back to a byte count. No
// bytes give an empty string.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        // The high nibble goes first: 0xA7 gives digits[10] and digits[7], which is "A7".
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

// The handshake as it must appear on the wire: the magic, then the name as a
// short length and its bytes.
Bytes handshakeBytes(const std::string& clientName) {
    // For "abc" this yields 03 A7 1B E0 00 03 61 62 63: four bytes of magic, a two-byte length
    // with the high byte first, then the text. The tests also compare it with literal bytes, so a
    // change to the shared constant or the writer cannot pass unseen.
    return quvtest::WireWriter().i32(quvproto::kMagic).utf(clientName).bytes();
}

// The count is cut to what is there, so when the agent sent too little the comparison fails and
// shows the short bytes, with no read past the end of the vector.
Bytes firstBytes(const Bytes& bytes, size_t n) {
    return Bytes(bytes.begin(),
                 bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
}

// Runs a class of the "basic" fixture set. The arguments in args go to the Java program, as
// ExitWith's status does, while the agent's own settings travel in options.
quvtest::JavaCommand javaCommand(const Jdk& jdk, int port, const AgentOptions& options,
                                 const std::string& mainClass, std::vector<std::string> args = {}) {
    return jvmtest::agentCommand(jdk.java(), port, options, "basic", mainClass, std::move(args),
                                 kJvmTimeoutSeconds);
}

// The single connection of a run that got as far as connecting, once the
// server has served it to the end.
ConnectionRecord onlyConnection(const TestServer& server) {
    // Call this after the JVM has ended. The checks are EXPECT because an ASSERT cannot be used in
    // a function that returns a value.
    EXPECT_TRUE(server.waitForFinished(1, kServerWait)) << "the connection was not closed";
    EXPECT_EQ(server.accepted(), 1);
    // With no connection accepted there is no record 0 to ask for. The empty record lets the
    // caller carry on, and its own checks then fail as well.
    if (server.accepted() < 1) return {};
    return server.connection(0);
}

// The checks every fatal start-up exit shares: status 255, at once, the given
// message as the only text on stderr, and the program never ran.
void expectFatalExit(const JavaResult& r, const std::string& message) {
    EXPECT_FALSE(r.timedOut) << r.describe();
    EXPECT_EQ(r.exitStatus, 255) << r.describe();
    // Tells an exit made by the agent at once from one that came only after a long wait, which
    // would still end before the 30 second timeout.
    EXPECT_LT(r.seconds, kPromptExitSeconds) << r.describe();
    std::vector<std::string> errLines = lines(r.err);
    // Blank lines are dropped before comparing, so this helper does not notice them. A case that
    // cares about them must search the raw stderr for two newlines in a row, as
    // StartupMissingProperty does.
    errLines.erase(std::remove(errLines.begin(), errLines.end(), ""), errLines.end());
    EXPECT_EQ(errLines, std::vector<std::string>{kFatal + message}) << r.describe();
    // "hello" is what the Hello program prints, so its absence shows that main never ran. The next
    // check shows that the agent stopped before it accepted a configuration block.
    EXPECT_FALSE(hasLine(r.out, "hello")) << r.describe();
    EXPECT_FALSE(hasLine(r.out, "Config done.")) << r.describe();
}

// A case run on one JDK; test names read <jdk>_<case>.
template <class Case>
struct OnJdk {
    // Pairs a JDK with one row of a case table, so a single TEST_P body serves every JDK. Case
    // needs a name member, which PrintTo and caseName both read.
    Jdk jdk;
    Case c;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// OnJdk. Without it a failure message would show the parameter as a dump of raw bytes.
template <class Case>
void PrintTo(const OnJdk<Case>& p, std::ostream* os) {
    *os << p.jdk.name << "/" << p.c.name;
}

// Builds the cross product, grouped by JDK: two JDKs and the seven verbosity cases give 14
// parameters. Callers must name Case explicitly, because it cannot be deduced from a braced list.
template <class Case>
std::vector<OnJdk<Case>> onEveryJdk(const std::vector<Case>& cases) {
    std::vector<OnJdk<Case>> all;
    for (const auto& jdk : quvtest::availableJdks()) {
        for (const auto& c : cases) all.push_back({jdk, c});
    }
    return all;
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within a suite. A new case therefore needs a name such as "EmptyNames", with no spaces or
// dashes.
template <class Case>
std::string caseName(const ::testing::TestParamInfo<OnJdk<Case>>& info) {
    return info.param.jdk.name + "_" + info.param.c.name;
}

// ---------------------------------------------------------------------------
// Verbosity: what each agent-verbose value prints, on a run that succeeds.

struct VerbosityCase {
    std::string name;
    std::optional<std::string> property;  // nullopt: the property is left out
    int level;                            // the level the agent must take
};

class StartupVerbosity : public ::testing::TestWithParam<OnJdk<VerbosityCase>> {};

// One body covers silent and verbose runs. The banner and the second line are checked by position,
// the rest by order or by absence, and the bytes on the wire must be the same at every level.
TEST_P(StartupVerbosity, EchoesWhatTheLevelAsksFor) {
    const Jdk& jdk = GetParam().jdk;
    const VerbosityCase& c = GetParam().c;
    TestServer server;
    // Host id 5 fits the 12 host bits set below, so the block is accepted. The block sets every
    // kind of entry, so each echo line has a value of its own to be matched.
    server.setHostId(5);
    server.setConfig(ConfigBlock()
                         .skipCore(1)
                         .captureExceptions(0)
                         .hostBits(12)
                         .workingSet("ws-7")
                         .structDbId("db-3")
                         .end()
                         .bytes());
    AgentOptions options;
    options.verbose = c.property;
    JavaResult r = quvtest::runJava(javaCommand(jdk, server.port(), options, "Hello"));

    ASSERT_FALSE(r.timedOut) << r.describe();
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    EXPECT_TRUE(hasLine(r.out, "hello")) << r.describe();
    EXPECT_EQ(r.err, "") << r.describe();
    EXPECT_EQ(r.out.find(">>>>WARNING"), std::string::npos) << r.describe();

    auto outLines = lines(r.out);
    // An ASSERT, since the checks below index the first two lines.
    ASSERT_GE(outLines.size(), 2u) << r.describe();
    EXPECT_EQ(outLines[0], kBanner) << r.describe();
    // The echo shows the level the agent took, not the text it was given: "2x" must print
    // agent-verbose=2, and "abc" must print agent-verbose=0.
    if (c.property) {
        EXPECT_EQ(outLines[1], "Property: agent-verbose=" + std::to_string(c.level))
            << r.describe();
        EXPECT_FALSE(hasLine(r.out, kSilent)) << r.describe();
    } else {
        EXPECT_EQ(outLines[1], kSilent) << r.describe();
    }

    const std::string port = std::to_string(server.port());
    // Only levels above zero print the start-up lines. The "-3" case is echoed as -3 and then has
    // to be as silent as 0.
    if (c.level > 0) {
        std::vector<std::string> expected = {
            "Property: collector-host=127.0.0.1", "Property: collector-port=" + port,
            "Connecting to 127.0.0.1:" + port, "Sending client name: no-name"};
        // The host id line belongs to level 2 and up. It is placed here because it must come after
        // the client name is sent and before the first configuration echo. Level 1 is checked for
        // its absence further down.
        if (c.level > 1) expected.push_back("Assigned host id: 5");
        for (const auto& line : std::vector<std::string>{
                 "Skipping core classes: Yes", "Capture exceptions: No", "Host bits: 12",
                 "Working set: ws-7", "Structure database id.: db-3",
                 "Computing class cache prefix from: ws-7/db-3",
                 "Class cache prefix: aaf6cf5efac078a1a5f0c71f03e6484f", "Config done.",
                 "Sent flush"}) {
            expected.push_back(line);
        }
        EXPECT_TRUE(linesInOrder(r.out, expected)) << r.describe();
        // Neither of these properties was set, so neither may be echoed, not even with an empty or
        // default value.
        EXPECT_TRUE(
            linesStartingWith(r.out, {"Property: agent-cache-path=", "Property: client-name="})
                .empty())
            << r.describe();
        if (c.level == 1) {
            EXPECT_TRUE(linesStartingWith(r.out, {"Assigned host id: "}).empty()) << r.describe();
        }
    } else {
        // Compared with an empty vector, where empty() would do, so that a failure prints the
        // lines that should not be there.
        EXPECT_EQ(linesStartingWith(r.out, kVerboseOnlyPrefixes), std::vector<std::string>{})
            << r.describe();
    }

    // Whatever the level, the same handshake goes out and the flush arrives.
    ConnectionRecord conn = onlyConnection(server);
    Bytes expectedHead = handshakeBytes("no-name");
    // Pins the helper to literal bytes before it is used as the expectation. Otherwise the agent
    // and the test could both follow a wrong magic constant and still agree.
    ASSERT_EQ(hex(expectedHead), "03 A7 1B E0 00 07 6E 6F 2D 6E 61 6D 65");
    // Only the head is compared, because the agent sends more after the handshake on the same
    // connection.
    EXPECT_EQ(hex(firstBytes(conn.received, expectedHead.size())), hex(expectedHead));
    EXPECT_TRUE(conn.handshakeReceived);
    EXPECT_EQ(conn.magic, quvproto::kMagic);
    EXPECT_EQ(conn.clientName, "no-name");
    EXPECT_FALSE(conn.parseError) << conn.parseErrorText;
    EXPECT_EQ(conn.flushCount, 1);
    // Guards back(), which is undefined on an empty vector.
    ASSERT_FALSE(conn.received.empty());
    // The flush has to be the very last byte received, so nothing may be sent after it at
    // shutdown.
    EXPECT_EQ(conn.received.back(), quvproto::kMsgFlush);
}

// "NotANumber" and "DigitsThenText" fix how the value is parsed: leading digits count and text
// without any gives 0. No bad value is treated as a start-up error.
INSTANTIATE_TEST_SUITE_P(Startup, StartupVerbosity,
                         ::testing::ValuesIn(onEveryJdk<VerbosityCase>({
                             {"Absent", std::nullopt, 0},
                             {"Zero", "0", 0},
                             {"NotANumber", "abc", 0},
                             {"Negative", "-3", -3},
                             {"One", "1", 1},
                             {"Two", "2", 2},
                             {"DigitsThenText", "2x", 2},
                         })),
                         caseName<VerbosityCase>);

// ---------------------------------------------------------------------------
// The optional properties: their echo, its order, and the client name sent.

struct PropertyCase {
    std::string name;
    // nullopt leaves the property out, and "no-name" is sent. An empty string is a set property
    // and is sent as a name of length zero.
    std::optional<std::string> clientName;
    bool cachePath;    // a fresh directory as agent-cache-path
    std::string head;  // the handshake bytes expected first on the wire
};

class StartupProperties : public ::testing::TestWithParam<OnJdk<PropertyCase>> {};

// Builds the expected output in the order the agent must print it, adding the optional lines only
// when the case sets them, and then uses that one list for both the order check and the
// completeness check.
TEST_P(StartupProperties, EchoedInOrderAndNameSent) {
    const Jdk& jdk = GetParam().jdk;
    const PropertyCase& c = GetParam().c;
    // Created in every case, but handed to the agent only when the case asks for it.
    quvtest::TempDir cacheDir("quv-startup-cache");
    TestServer server;
    AgentOptions options = verbose("1");
    options.clientName = c.clientName;
    if (c.cachePath) options.cachePath = cacheDir.path();
    JavaResult r = quvtest::runJava(javaCommand(jdk, server.port(), options, "Hello"));

    ASSERT_FALSE(r.timedOut) << r.describe();
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    EXPECT_TRUE(hasLine(r.out, "hello")) << r.describe();

    const std::string port = std::to_string(server.port());
    // value_or replaces only a missing name. The empty name stays empty, and its handshake ends
    // after the length: 03 A7 1B E0 00 00.
    const std::string sentName = c.clientName.value_or("no-name");
    std::vector<std::string> expected = {kBanner, "Property: agent-verbose=1",
                                         std::string("quv-agent version ") + QUV_VERSION,
                                         "Property: collector-host=127.0.0.1"};
    if (c.cachePath) expected.push_back("Property: agent-cache-path=" + cacheDir.path());
    if (c.clientName) expected.push_back("Property: client-name=" + *c.clientName);
    expected.push_back("Property: collector-port=" + port);
    expected.push_back("Connecting to 127.0.0.1:" + port);
    expected.push_back("Sending client name: " + sentName);
    expected.push_back("Config done.");
    // This check lets other lines stand in between, so it cannot notice a property that is echoed
    // without being set. The next check does that by comparing the complete list of "Property: "
    // lines.
    EXPECT_TRUE(linesInOrder(r.out, expected)) << r.describe();
    EXPECT_EQ(linesStartingWith(r.out, {"Property: "}), withPrefix(expected, {"Property: "}))
        << "a property echoed that was not set, or twice\n"
        << r.describe();

    ConnectionRecord conn = onlyConnection(server);
    EXPECT_EQ(hex(handshakeBytes(sentName)), c.head);
    // Recovers the byte count from the hex text: "03 A7 1B E0 00 00" has 17 characters, and (17 +
    // 1) / 3 is 6 bytes.
    EXPECT_EQ(hex(firstBytes(conn.received, (c.head.size() + 1) / 3)), c.head);
    EXPECT_EQ(conn.clientName, sentName);
    EXPECT_EQ(conn.flushCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupProperties,
                         ::testing::ValuesIn(onEveryJdk<PropertyCase>({
                             {"ClientName", "abc", false, "03 A7 1B E0 00 03 61 62 63"},
                             {"EmptyClientName", "", false, "03 A7 1B E0 00 00"},
                             {"CachePathOnly", std::nullopt, true,
                              "03 A7 1B E0 00 07 6E 6F 2D 6E 61 6D 65"},
                             {"CachePathAndClientName", "abc", true, "03 A7 1B E0 00 03 61 62 63"},
                         })),
                         caseName<PropertyCase>);

// ---------------------------------------------------------------------------
// The configuration block: what each entry sets and echoes, and the host id
// check made at its end.

struct ConfigCase {
    std::string name;
    // Sent to the agent ahead of the block. It must be below 2 to the power of the host bits in
    // force when the block ends.
    int32_t hostId;
    Bytes block;
    // Passing cases: every configuration echo line, in order. Empty: the host
    // id does not fit the host bits and the agent must stop.
    std::vector<std::string> echo;
};

class StartupConfigBlock : public ::testing::TestWithParam<OnJdk<ConfigCase>> {};

TEST_P(StartupConfigBlock, AppliedAndEchoed) {
    const Jdk& jdk = GetParam().jdk;
    const ConfigCase& c = GetParam().c;
    TestServer server;
    server.setHostId(c.hostId);
    server.setConfig(c.block);
    JavaResult r = quvtest::runJava(javaCommand(jdk, server.port(), verbose("2"), "Hello"));

    ASSERT_FALSE(r.timedOut) << r.describe();
    EXPECT_TRUE(hasLine(r.out, "Assigned host id: " + std::to_string(c.hostId))) << r.describe();
    if (c.echo.empty()) {
        expectFatalExit(r, "Host id overflow.");
        // The message ends in a newline of its own: an empty line follows.
        EXPECT_EQ(r.err, kFatal + "Host id overflow.\n\n") << r.describe();
        return;
    }
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    EXPECT_TRUE(hasLine(r.out, "hello")) << r.describe();
    EXPECT_EQ(r.err, "") << r.describe();
    EXPECT_EQ(linesStartingWith(r.out, kConfigEchoPrefixes), c.echo) << r.describe();
    EXPECT_TRUE(
        linesInOrder(r.out, {"Assigned host id: " + std::to_string(c.hostId), c.echo.front()}))
        << r.describe();
    EXPECT_EQ(onlyConnection(server).flushCount, 1);
}

// Shorthand that lets a table row hold the finished bytes of a block and not the builder.
Bytes block(const ConfigBlock& b) { return b.bytes(); }

// The ids sit on the limits. 255 passes and 256 fails with the default bits, 1023 is the largest
// for 10 bits, and zero bits leave room for id 0 alone. Forty bits must not break the check
// through an oversized shift. When host bits come twice the later value counts: 20 fits 16 bits
// but not 4, whose largest id is 15. Unset names read as "undefined", while empty ones leave just
// "/".
INSTANTIATE_TEST_SUITE_P(
    Startup, StartupConfigBlock,
    ::testing::ValuesIn(onEveryJdk<ConfigCase>({
        {"EndCodeOnly",
         1,
         block(ConfigBlock().end()),
         {"Computing class cache prefix from: undefined/undefined",
          "Class cache prefix: " + kDefaultPrefix, "Config done."}},
        {"EveryEntry",
         1023,
         block(ConfigBlock()
                   .skipCore(0)
                   .captureExceptions(1)
                   .hostBits(10)
                   .workingSet("ws-7")
                   .structDbId("db-3")
                   .end()),
         {"Skipping core classes: No", "Capture exceptions: Yes", "Host bits: 10",
          "Working set: ws-7", "Structure database id.: db-3",
          "Computing class cache prefix from: ws-7/db-3",
          "Class cache prefix: aaf6cf5efac078a1a5f0c71f03e6484f", "Config done."}},
        {"EmptyNames",
         1,
         block(ConfigBlock().workingSet("").structDbId("").end()),
         {"Working set: ", "Structure database id.: ", "Computing class cache prefix from: /",
          "Class cache prefix: 6666cd76f96956469e7be39d750cc7d9", "Config done."}},
        {"HostIdLargestForDefaultBits",
         255,
         block(ConfigBlock().end()),
         {"Computing class cache prefix from: undefined/undefined",
          "Class cache prefix: " + kDefaultPrefix, "Config done."}},
        {"HostIdZeroWithNoHostBits",
         0,
         block(ConfigBlock().hostBits(0).end()),
         {"Host bits: 0", "Computing class cache prefix from: undefined/undefined",
          "Class cache prefix: " + kDefaultPrefix, "Config done."}},
        {"HostBitsPastThirtyTwo",
         0x7fffffff,
         block(ConfigBlock().hostBits(40).end()),
         {"Host bits: 40", "Computing class cache prefix from: undefined/undefined",
          "Class cache prefix: " + kDefaultPrefix, "Config done."}},
        {"OverflowDefaultBits", 256, block(ConfigBlock().end()), {}},
        {"OverflowNoHostBits", 1, block(ConfigBlock().hostBits(0).end()), {}},
        {"OverflowLaterHostBitsWin", 20, block(ConfigBlock().hostBits(16).hostBits(4).end()), {}},
    })),
    caseName<ConfigCase>);

// ---------------------------------------------------------------------------
// No connection: a property missing, or nobody at the address.

struct MissingCase {
    std::string name;
    bool host;  // false: leave out collector-host
    bool port;  // false: leave out collector-port
    // The name of the property left out, as it must appear in both the error lines and the fatal
    // message. It has to agree with whichever flag above is false.
    std::string property;
};

class StartupMissingProperty : public ::testing::TestWithParam<OnJdk<MissingCase>> {};

TEST_P(StartupMissingProperty, ReportedAndNoConnectionTried) {
    const Jdk& jdk = GetParam().jdk;
    const MissingCase& c = GetParam().c;
    TestServer server;
    AgentOptions options = verbose("1");
    if (!c.host) options.host.reset();
    options.includePort = c.port;
    JavaResult r = quvtest::runJava(javaCommand(jdk, server.port(), options, "Hello"));

    expectFatalExit(r, "Could not connect. (" + c.property + " is not set)");
    EXPECT_TRUE(
        linesInOrder(r.out, {kBanner, "Property: agent-verbose=1",
                             "ERROR: JVMTI: 98(JVMTI_ERROR_NOT_AVAILABLE): "
                             "GetSystemProperty (" +
                                 c.property + ")",
                             "quv-agent: " + c.property + " is not set: give -D" + c.property +
                                 "=... or " + c.property + "=... in the agent options."}))
        << r.describe();
    EXPECT_EQ(r.err, kFatal + "Could not connect. (" + c.property + " is not set)\n\n")
        << "the message, then an empty line\n"
        << r.describe();
    EXPECT_TRUE(linesStartingWith(r.out, {"Connecting to "}).empty()) << r.describe();
    EXPECT_FALSE(server.waitForConnections(1, std::chrono::milliseconds(300)));
    EXPECT_EQ(server.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupMissingProperty,
                         ::testing::ValuesIn(onEveryJdk<MissingCase>({
                             {"Host", false, true, "collector-host"},
                             {"Port", true, false, "collector-port"},
                         })),
                         caseName<MissingCase>);

struct UnreachableCase {
    std::string name;
    std::optional<std::string> host;      // nullopt: 127.0.0.1
    std::optional<std::string> portText;  // nullopt: the port of a stopped server
    // What follows the address in the fatal line; empty: the resolver's own
    // words, whatever they are.
    std::string reason;
};

class StartupUnreachable : public ::testing::TestWithParam<OnJdk<UnreachableCase>> {};

// One line naming the address tried and the system's reason, and the empty
// line that follows every message ending in a newline.
TEST_P(StartupUnreachable, CouldNotConnect) {
    const Jdk& jdk = GetParam().jdk;
    const UnreachableCase& c = GetParam().c;
    int port;
    {
        TestServer gone;
        port = gone.port();
        gone.stop();
    }
    AgentOptions options = verbose("1");
    options.portText = c.portText;
    if (c.host) options.host = c.host;
    JavaResult r = quvtest::runJava(javaCommand(jdk, port, options, "Hello"));

    const std::string hostShown = c.host.value_or("127.0.0.1");
    const std::string portShown = c.portText.value_or(std::to_string(port));
    const std::string start = kFatal + "Could not connect. (" + hostShown + ":" + portShown + ": ";
    std::vector<std::string> errLines = lines(r.err);
    ASSERT_EQ(errLines.size(), 2u) << r.describe();
    EXPECT_EQ(errLines[1], "") << r.describe();
    EXPECT_EQ(errLines[0].rfind(start, 0), 0u) << r.describe();
    if (!c.reason.empty()) {
        EXPECT_EQ(errLines[0], start + c.reason + ")") << r.describe();
    } else {
        EXPECT_GT(errLines[0].size(), start.size() + 1) << r.describe();
        EXPECT_EQ(errLines[0].back(), ')') << r.describe();
    }
    EXPECT_EQ(r.err.substr(r.err.size() - 3), ")\n\n") << r.describe();
    EXPECT_EQ(r.exitStatus, 255) << r.describe();
    EXPECT_TRUE(hasLine(r.out, "Connecting to " + hostShown + ":" + portShown)) << r.describe();
    EXPECT_TRUE(linesStartingWith(r.out, {"Sending client name: "}).empty()) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupUnreachable,
                         ::testing::ValuesIn(onEveryJdk<UnreachableCase>({
                             {"NothingListening", std::nullopt, std::nullopt, "Connection refused"},
                             {"PortNotANumber", std::nullopt, "abc", ""},
                             {"UnknownHost", "no-such-host.invalid", std::nullopt, ""},
                         })),
                         caseName<UnreachableCase>);

// ---------------------------------------------------------------------------
// The server goes away before its answer is complete.

struct FaultCase {
    std::string name;
    Bytes block;
    HandshakeFault fault;
    std::string whileReading;  // empty: closed before the handshake's answer
};

class StartupServerFault : public ::testing::TestWithParam<OnJdk<FaultCase>> {};

TEST_P(StartupServerFault, StopsAtOnceWithOneClearLine) {
    const Jdk& jdk = GetParam().jdk;
    const FaultCase& c = GetParam().c;
    TestServer server;
    server.setHostId(3);
    server.setConfig(c.block);
    server.setHandshakeFault(c.fault);
    JavaResult r = quvtest::runJava(javaCommand(jdk, server.port(), verbose("1"), "Hello"));

    expectFatalExit(
        r, c.whileReading.empty()
               ? "The instrumentation server at 127.0.0.1:" + std::to_string(server.port()) +
                     " closed the connection before the handshake completed: it "
                     "may be full, or may refuse this client."
               : "Lost the connection to the instrumentation server while reading " +
                     c.whileReading + ".");
    ConnectionRecord conn = onlyConnection(server);
    EXPECT_TRUE(conn.closedByServer);
    EXPECT_EQ(conn.clientName, "no-name");
    EXPECT_EQ(hex(firstBytes(conn.received, 13)), hex(handshakeBytes("no-name")));
}

// The entries take 14 bytes before the end code: 2 for skipCore, 2 for hostBits, and 3 plus the 7
// text bytes for the working set. The cuts at 0, 1 and 9 therefore all fall inside the block.
const Bytes kFullBlock = ConfigBlock().skipCore(1).hostBits(8).workingSet("working").end().bytes();

INSTANTIATE_TEST_SUITE_P(
    Startup, StartupServerFault,
    ::testing::ValuesIn(onEveryJdk<FaultCase>({
        {"BeforeHostId", kFullBlock, HandshakeFault::closeBeforeHostId(), ""},
        {"InHostId", kFullBlock, HandshakeFault::closeInHostId(2), "the host id"},
        {"BeforeConfigBlock", kFullBlock, HandshakeFault::closeInConfig(0),
         "the configuration block"},
        {"AfterEntryCode", kFullBlock, HandshakeFault::closeInConfig(1), "the configuration block"},
        // 81 1 84 8 85, the length and two of the seven text bytes.
        {"InEntryText", kFullBlock, HandshakeFault::closeInConfig(9), "the configuration block"},
        {"NoEndCode", block(ConfigBlock().skipCore(1).hostBits(8)),
         HandshakeFault::closeInConfig(4), "the configuration block"},
    })),
    caseName<FaultCase>);

// ---------------------------------------------------------------------------
// Shutdown through System.exit: the program's status and output stand, and
// the flush still goes out.

struct ExitCase {
    std::string name;
    // Must differ from 0 and from 255, so that the program's own status cannot be confused with a
    // normal end or with the agent's fatal exit.
    int status;
};

class StartupExitStatus : public ::testing::TestWithParam<OnJdk<ExitCase>> {};

// No block is set, so the server's default answer is used. ExitWith receives the status as its
// argument and leaves through System.exit.
TEST_P(StartupExitStatus, ProgramStatusKeptAndFlushSent) {
    const Jdk& jdk = GetParam().jdk;
    const ExitCase& c = GetParam().c;
    TestServer server;
    JavaResult r = quvtest::runJava(
        javaCommand(jdk, server.port(), verbose("1"), "ExitWith", {std::to_string(c.status)}));

    ASSERT_FALSE(r.timedOut) << r.describe();
    EXPECT_EQ(r.exitStatus, c.status) << r.describe();
    EXPECT_TRUE(hasLine(r.out, "exiting with " + std::to_string(c.status))) << r.describe();
    // An exact match: the program's own line must arrive unchanged, and the agent may add nothing
    // to stderr.
    EXPECT_EQ(r.err, "stderr of the program\n") << r.describe();
    EXPECT_TRUE(linesInOrder(r.out, {"Config done.", "Sent flush"})) << r.describe();
    ConnectionRecord conn = onlyConnection(server);
    // Exactly one flush: leaving through System.exit must neither lose it nor send it twice.
    EXPECT_EQ(conn.flushCount, 1);
    EXPECT_FALSE(conn.parseError) << conn.parseErrorText;
}

INSTANTIATE_TEST_SUITE_P(Startup, StartupExitStatus,
                         ::testing::ValuesIn(onEveryJdk<ExitCase>({
                             {"Three", 3},
                             {"FortyTwo", 42},
                         })),
                         caseName<ExitCase>);

}  // namespace
