// The companion classes without -Xbootclasspath/a: the agent appends the
// jar beside its library when the boot class path lacks them, and the run
// is the same as with the flag; when the user's append holds them, it
// appends nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

using jvmtest::hasLine;
using jvmtest::JvmRun;
using quvtest::AgentOptions;

const std::string kLibrary = QUV_AGENT_PATH;
const std::string kJarBesideLibrary =
    kLibrary.substr(0, kLibrary.rfind('/')) + "/quv-agent-companion.jar";
const std::string kAppended =
    "quv-agent: appended the companion classes to the boot class path: " + kJarBesideLibrary;

class BootClassPathTest : public jvmtest::JdkServerTest {};

// What the companion classes were told, in order.
std::vector<std::string> companionReports(const std::string& out) {
    std::vector<std::string> picked;
    for (const auto& line : jvmtest::lines(out)) {
        for (const char* tag : {"[AgentReady]", "[TracedMethods]", "[ExceptionGeneratedReceiver]"})
            if (line.rfind(tag, 0) == 0) picked.push_back(line);
    }
    return picked;
}

// Traced-method ids (of a class replaced at load), an exception report and
// the natives (object ids, the host id) reach the companions alike with the
// flag and without it.
TEST_P(BootClassPathTest, IdsAndExceptionsReachTheCompanionsWithoutTheFlag) {
    server.setHostId(1);
    quvtest::ConfigBlock config;
    config.skipCore(1);
    config.captureExceptions(1);
    server.setConfig(config.end().bytes());
    server.setPolicy("acc/Thrower",
                     quvtest::ReplyPolicy::replace(quvtest::loadClassFile(quvtest::fixtureClassFile(
                                                       "exceptions", "acc/Thrower")),
                                                   {4, 6}));
    std::vector<std::string> reports[2];
    const std::optional<std::string> bootPaths[2] = {std::string(QUV_JAVA_CLASSES "/companion"),
                                                     std::nullopt};
    for (int i = 0; i < 2; ++i) {
        AgentOptions options = jvmtest::verbose("0");
        options.bootClassPath = bootPaths[i];
        options.extra = {"-Dquv.receiver.print=each"};
        JvmRun r = runCommand(fixtureCommand("exceptions", "acc.Thrower", options, {"once"}));
        ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "thrower done")) << r.result.describe();
        reports[i] = companionReports(r.result.out);

        JvmRun ids =
            runCommand(fixtureCommand("identity", "ident.IdentityMain", options, {"basic"}));
        ASSERT_EQ(ids.result.exitStatus, 0) << ids.result.describe();
        std::vector<std::string> oids;
        for (const auto& l : jvmtest::lines(ids.result.out))
            if (l.rfind("a ", 0) == 0 || l.rfind("b ", 0) == 0 || l.rfind("hostId ", 0) == 0)
                oids.push_back(l);
        // Serials 1 and 2 above the 8 host bits of host id 1.
        EXPECT_EQ(oids, (std::vector<std::string>{"a -257", "a 257", "b -513", "hostId 1"}))
            << ids.result.describe();
    }
    EXPECT_EQ(reports[1], reports[0]);
    const auto& with = reports[0];
    ASSERT_FALSE(with.empty());
    EXPECT_EQ(with[0], "[AgentReady] nativeAgentLoaded");
    EXPECT_EQ(std::count(with.begin(), with.end(), "[TracedMethods] setTraced 4"), 1);
    EXPECT_EQ(std::count(with.begin(), with.end(), "[TracedMethods] setTraced 6"), 1);
    EXPECT_EQ(std::count_if(with.begin(), with.end(),
                            [](const std::string& l) {
                                return l.rfind(
                                           "[ExceptionGeneratedReceiver] work (I)I Lacc/Thrower; ",
                                           0) == 0;
                            }),
              1);
}

// The user's append is looked at entry by entry: the companion's jar (by its
// name) or a directory with its classes holds them; anything else does not.
TEST_P(BootClassPathTest, AppendsOnlyWhenTheBootClassPathLacksTheCompanions) {
    struct Case {
        const char* label;
        std::optional<std::string> bootClassPath;
        const char* verbose;
        bool appended;
    };
    const std::string elsewhere = quvtest::fixtureClassPath("basic");
    const Case cases[] = {
        {"no append", std::nullopt, "1", true},
        {"no append, silent", std::nullopt, "0", false},
        {"the classes' directory", std::string(QUV_JAVA_CLASSES "/companion"), "1", false},
        {"the jar", std::string(QUV_BUILD_DIR "/quv-agent-companion.jar"), "1", false},
        {"the jar after another entry", elsewhere + ":" + QUV_BUILD_DIR "/quv-agent-companion.jar",
         "1", false},
        {"another directory", elsewhere, "1", true},
    };
    for (const auto& c : cases) {
        AgentOptions options = jvmtest::verbose(c.verbose);
        options.bootClassPath = c.bootClassPath;
        JvmRun r = runCommand(fixtureCommand("basic", "Hello", options));
        EXPECT_EQ(r.result.exitStatus, 0) << c.label << "\n" << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "[AgentReady] nativeAgentLoaded")) << c.label << "\n"
                                                                             << r.result.describe();
        EXPECT_EQ(hasLine(r.result.out, kAppended), c.appended) << c.label << "\n"
                                                                << r.result.describe();
        EXPECT_EQ(r.result.out.find("appended the companion classes") != std::string::npos,
                  c.appended)
            << c.label << "\n"
            << r.result.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, BootClassPathTest, testing::ValuesIn(jvmtest::jdkNames()),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
