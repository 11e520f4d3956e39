// Object identities through the exported natives, in a real JVM: the OID
// layout with the server's host id and host bits, one OID per object across
// threads, and tags that survive collections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

using quvtest::Jdk;
using JvmRun = jvmtest::LinedRun;

// Checks the ids that ident.IdentityMain prints for its objects when it runs under the agent. Each
// test builds a configuration and passes a mode word, such as basic or race, as the program's
// argument. A run gets a TestServer of its own, which must have its host id and configuration
// before the JVM starts, since the ids depend on them. The tests then look for whole lines in the
// program's output.
JvmRun runIdentity(const Jdk& jdk, int32_t hostId, const quvtest::Bytes& config,
                   const std::vector<std::string>& args) {
    quvtest::TestServer server;
    server.setHostId(hostId);
    server.setConfig(config);
    return jvmtest::runLined(jvmtest::agentCommand(jdk.java(), server.port(), jvmtest::verbose("0"),
                                                   "identity", "ident.IdentityMain", args, 120));
}

// Compares whole lines: a search inside the text would accept "distinct 20001" for "distinct
// 2000".
bool hasLine(const JvmRun& run, const std::string& line) {
    for (const auto& l : run.lines) {
        if (l == line) return true;
    }
    return false;
}

class IdentityJvmTest : public ::testing::TestWithParam<Jdk> {};

TEST_P(IdentityJvmTest, OidsCombineSerialHostBitsAndHostId) {
    // The expected OID is the serial shifted left by the host bits, plus the host id: with id 3
    // and 8 bits the first object gets 1 * 256 + 3 = 259 and the second 2 * 256 + 3 = 515; with id
    // 1000 and 16 bits the first gets 65536 + 1000 = 66536. The first line for an object has the
    // OID negated; the second line for a has it positive.
    struct Case {
        int32_t hostId;
        int hostBits;  // -1: the default of 8
        const char* a1;
        const char* a2;
        const char* b;
    } cases[] = {
        {3, -1, "a -259", "a 259", "b -515"},
        {0, 0, "a -1", "a 1", "b -2"},
        {1000, 16, "a -66536", "a 66536", "b -132072"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "host id " << c.hostId << " bits " << c.hostBits);
        quvtest::ConfigBlock config;
        // At -1 the setting is left out of the configuration, which is how the default gets
        // tested; 0 is a real value and is sent.
        if (c.hostBits >= 0) config.hostBits(static_cast<uint8_t>(c.hostBits));
        JvmRun run = runIdentity(GetParam(), c.hostId, config.end().bytes(), {"basic"});
        ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
        // The first two OIDs go to the two objects: nothing else asks before main.
        std::vector<std::string> expected = {c.a1, c.a2, c.b, "hostId " + std::to_string(c.hostId)};
        std::vector<std::string> got;
        for (const auto& l : run.lines) {
            // Other output is dropped but the order is kept, so the comparison also checks the
            // order of the lines.
            if (l.rfind("a ", 0) == 0 || l.rfind("b ", 0) == 0 || l.rfind("hostId ", 0) == 0) {
                got.push_back(l);
            }
        }
        EXPECT_EQ(got, expected) << run.result.describe();
    }
}

TEST_P(IdentityJvmTest, ArraysStringsClassesAndNull) {
    JvmRun run = runIdentity(GetParam(), 3, quvtest::ConfigBlock().end().bytes(), {"kinds"});
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
    int ok = 0;
    for (const auto& l : run.lines) ok += l == "kind ok";
    EXPECT_EQ(ok, 3) << run.result.describe();
    // A null reference has no tag: the error is reported and 0 returned.
    EXPECT_TRUE(hasLine(run, "ERROR: JVMTI: 20(JVMTI_ERROR_INVALID_OBJECT): GetTag"))
        << run.result.describe();
    EXPECT_TRUE(hasLine(run, "null 0")) << run.result.describe();
}

TEST_P(IdentityJvmTest, OidsSurviveCollections) {
    JvmRun run = runIdentity(GetParam(), 3, quvtest::ConfigBlock().end().bytes(), {"gc"});
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
    EXPECT_TRUE(hasLine(run, "same 1000")) << run.result.describe();
}

TEST_P(IdentityJvmTest, ThreadsRacingForNewObjectsAgreeOnOneOidEach) {
    JvmRun run =
        runIdentity(GetParam(), 5, quvtest::ConfigBlock().end().bytes(), {"race", "8", "2000"});
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
    EXPECT_TRUE(hasLine(run, "bad 0")) << run.result.describe();
    // The 2000 passed as the last argument is also the number of distinct OIDs expected.
    EXPECT_TRUE(hasLine(run, "distinct 2000")) << run.result.describe();
}

INSTANTIATE_TEST_SUITE_P(Jdks, IdentityJvmTest, ::testing::ValuesIn(quvtest::availableJdks()),
                         [](const testing::TestParamInfo<Jdk>& p) { return p.param.name; });

}  // namespace
