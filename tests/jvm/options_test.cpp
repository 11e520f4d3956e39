// The options string after the agent library's name, where the agent's lines
// go (agent-output), and the summary line at exit, on every JDK: each case
// starts java with the agent against the test server.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

using jvmtest::hasLine;
using jvmtest::JvmRun;
using jvmtest::lines;
using jvmtest::linesInOrder;
using quvtest::AgentOptions;
using quvtest::ConfigBlock;
using quvtest::ReplyPolicy;

// These lines are compared whole by linesInOrder, hasLine and the equality checks, so a change in
// the agent's wording has to be made here too; javac_workload_test.cpp spells out the first two
// again in its own filter. When no verbosity is set the tests expect them in this order: banner,
// silent, ready.
const std::string kBanner = "Loading BCI agent - v2.3";
const std::string kSilent = "agent-verbose property not specified, going silent.";
const std::string kReady = "[AgentReady] nativeAgentLoaded";
// Serves as the marker for the whole option list: the list counts as printed exactly when this
// line is on stdout.
const std::string kHelpHeading =
    "quv-agent options (-agentpath:<library>=name=value,...; -Dname=value wins):";

// A file that cannot be opened gives "" rather than an error, so an absent log shows up as a
// failed comparison of its lines.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// rfind with position 0 can match only at the start of the line, so each line adds 1 or 0; a
// prefix further along a line is not counted.
size_t countStartingWith(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    for (const auto& line : lines(text)) n += line.rfind(prefix, 0) == 0;
    return n;
}

// Each test gets a fresh fixture and so a fresh server. Runs within one test share that server
// with its configuration and policies, and runCommand picks out the record of the latest
// connection by the count accepted before the run.
class AgentOptionsTest : public jvmtest::JdkServerTest {
  protected:
    // No -Dcollector-host, -Dcollector-port or -Dagent-verbose: the options string gives them.
    AgentOptions fromOptionsString(const std::string& rest) const {
        // Host and port must be withheld as -D properties, since a property would win and the
        // options string would go untested.
        AgentOptions options;
        options.host.reset();
        options.includePort = false;
        // rest is appended right after the port, so it must be empty or begin with a comma: with
        // port 4000 and ",help" the string ends in "collector-port=4000,help".
        options.agentOptions =
            "collector-host=127.0.0.1,collector-port=" + std::to_string(server.port()) + rest;
        return options;
    }

    // When the JVM never connects, the returned conn stays empty, so only tests that expect a
    // connection may read it.
    JvmRun runHello(const AgentOptions& options) {
        return runCommand(fixtureCommand("basic", "Hello", options));
    }
};

// The options string alone connects, and its values are echoed like properties.
TEST_P(AgentOptionsTest, OptionsStringConnectsAndIsEchoed) {
    JvmRun r = runHello(fromOptionsString(",agent-verbose=1,client-name=from-options"));
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
    // The echo does not follow the order of the options string: agent-verbose is given third but
    // expected first. Other lines may stand between the expected ones.
    EXPECT_TRUE(linesInOrder(
        r.result.out,
        {kBanner, "Property: agent-verbose=1", "Property: collector-host=127.0.0.1",
         "Property: client-name=from-options",
         "Property: collector-port=" + std::to_string(server.port()), "Config done.", "hello"}))
        << r.result.describe();
    // The server's record shows that the name was sent over the connection, which the echoed line
    // alone does not prove.
    EXPECT_EQ(r.conn.clientName, "from-options");
    EXPECT_EQ(r.result.err, "") << r.result.describe();
}

// A -D property of the same name wins, and the hidden value is named.
TEST_P(AgentOptionsTest, PropertyWinsOverTheOptionsString) {
    // Called for its side effect of withholding the host property; the string it builds is
    // replaced on the next line by one whose port and verbosity are meant to lose.
    AgentOptions options = fromOptionsString("");
    options.agentOptions = "collector-host=127.0.0.1,collector-port=1,agent-verbose=2";
    options.includePort = true;  // -Dcollector-port=<the server's>
    options.verbose = "1";
    JvmRun r = runHello(options);
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
    // Each refused value is expected after the property that beat it. The host is given only in
    // the options string, so it has no such pair.
    EXPECT_TRUE(linesInOrder(
        r.result.out,
        {"Property: agent-verbose=1",
         "Property: agent-verbose=2 of the agent options not taken: -Dagent-verbose wins",
         "Property: collector-port=" + std::to_string(server.port()),
         "Property: collector-port=1 of the agent options not taken: -Dcollector-port wins",
         "hello"}))
        << r.result.describe();
    // Level 1, not the options string's 2.
    EXPECT_EQ(r.result.out.find("Answered "), std::string::npos) << "a level 2 line";
}

// "help", an unknown name or a value with a comma: reported at verbosity 0,
// with the list of options for the first two, and the program runs.
TEST_P(AgentOptionsTest, HelpAndMistakesReportedAtEveryVerbosity) {
    // rest goes to fromOptionsString, hence its leading comma; expected holds the lines due
    // between the banner and the option list, and list says whether that list is due.
    struct Case {
        const char* what;
        std::string rest;
        std::vector<std::string> expected;
        bool list;
    };
    const Case cases[] = {
        {"help", ",help", {}, true},
        {"unknown name",
         ",agent-verbos=1",
         {"quv-agent: unknown agent option \"agent-verbos\"; ignored."},
         true},
        {"comma in a value",
         ",client-name=a,b",
         {"quv-agent: agent option client-name=a,b refused: a value in the agent options cannot "
          "hold a comma; give it as -Dclient-name=... instead."},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JvmRun r = runHello(fromOptionsString(c.rest));
        ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
        // For the unknown name this grows to banner, complaint, heading, two list entries, silent
        // line, hello. The silent line belongs there because no case sets a verbosity.
        std::vector<std::string> expected{kBanner};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        // Only two entries of the list are sampled, and linesInOrder passes over what lies
        // between, so options can be added to the list between them without touching this test.
        if (c.list) {
            expected.push_back(kHelpHeading);
            expected.push_back(
                "  agent-output           where the agent's lines go: stdout (default), stderr "
                "or a file path");
            expected.push_back("  help                   this list");
        }
        expected.push_back(kSilent);
        expected.push_back("hello");
        EXPECT_TRUE(linesInOrder(r.result.out, expected)) << r.result.describe();
        // linesInOrder cannot show that something is absent; this check is what fails if the comma
        // case prints the list.
        EXPECT_EQ(hasLine(r.result.out, kHelpHeading), c.list) << r.result.describe();
        // A refused client name is not sent.
        EXPECT_EQ(r.conn.clientName, "no-name");
    }
}

// agent-output sends the agent's and the companions' lines elsewhere, given
// as a property or in the options string; the program's own output is untouched.
TEST_P(AgentOptionsTest, OutputGoesWhereAgentOutputSays) {
    quvtest::TempDir dir("quv-output");
    // Both file cases write to this one path, which is why the expected contents grow from case to
    // case.
    const std::string file = dir.file("agent.log");
    server.setConfig(ConfigBlock().skipCore(1).end().bytes());
    // Hello is replaced by its own class file, so the program still prints just "hello", while the
    // id 41 makes the companion class print a line whose destination can be checked too.
    server.setPolicy(
        "Hello", ReplyPolicy::replace(
                     quvtest::loadClassFile(quvtest::fixtureClassFile("basic", "Hello")), {41}));
    struct Case {
        const char* what;
        std::string value;
        bool inOptions;
    };
    const Case cases[] = {
        {"stderr as a property", "stderr", false},
        {"stderr in the options", "stderr", true},
        {"file as a property", file, false},
        {"file in the options", file, true},
    };
    // Compared for equality, not with linesInOrder, so one extra agent line at this verbosity
    // fails the test.
    const std::vector<std::string> agentLines = {kBanner, kSilent, kReady,
                                                 "[TracedMethods] setTraced 41"};
    // Counts the runs that have written to the file so far: the first file case expects 4 lines,
    // the second 8.
    int fileRuns = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AgentOptions options = fromOptionsString(c.inOptions ? ",agent-output=" + c.value : "");
        // Exactly one of the two routes carries the value, so a pass shows that this route works
        // by itself.
        if (!c.inOptions) options.extra = {"-Dagent-output=" + c.value};
        JvmRun r = runHello(options);
        ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
        // Equality with the program's single line proves that no agent or companion line was left
        // on stdout.
        EXPECT_EQ(r.result.out, "hello\n") << r.result.describe();
        if (c.value == "stderr") {
            EXPECT_EQ(lines(r.result.err), agentLines) << r.result.describe();
        } else {
            ++fileRuns;
            EXPECT_EQ(r.result.err, "") << r.result.describe();
            // Appended: each run adds its lines after the last run's.
            std::vector<std::string> expected;
            for (int i = 0; i < fileRuns; ++i)
                expected.insert(expected.end(), agentLines.begin(), agentLines.end());
            EXPECT_EQ(lines(contents(file)), expected);
        }
    }
}

// A file that cannot be opened is reported on stderr, and stdout is used.
TEST_P(AgentOptionsTest, UnopenableOutputFileFallsBackToStdout) {
    quvtest::TempDir dir("quv-output");
    // The parent directories do not exist, so opening fails with the "No such file or directory"
    // text expected below.
    const std::string missing = dir.file("no/such/dir/agent.log");
    AgentOptions options = fromOptionsString(",agent-output=" + missing);
    JvmRun r = runHello(options);
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
    // Equality again: the complaint is the only line on stderr, and the usual lines must all have
    // moved to stdout.
    EXPECT_EQ(lines(r.result.err),
              std::vector<std::string>{"quv-agent: cannot open agent-output " + missing +
                                       ": No such file or directory; writing to standard output."})
        << r.result.describe();
    EXPECT_TRUE(linesInOrder(r.result.out, {kBanner, kSilent, kReady, "hello"}))
        << r.result.describe();
}

// A fatal line goes to stderr, and into the agent-output file as well.
TEST_P(AgentOptionsTest, FatalLineOnStderrAndInTheOutputFile) {
    quvtest::TempDir dir("quv-output");
    const std::string file = dir.file("agent.log");
    AgentOptions options;
    // With neither a port property nor an options string the agent has no port at all, so the JVM
    // ends before connecting and r.conn stays empty.
    options.includePort = false;
    options.extra = {"-Dagent-output=" + file};
    JvmRun r = runHello(options);
    EXPECT_EQ(r.result.exitStatus, 255) << r.result.describe();
    // Searches for the start of the message only; the file is checked below for the whole line,
    // with its reason in brackets.
    EXPECT_NE(r.result.err.find("FATAL ERROR, ABORTING: Could not connect."), std::string::npos)
        << r.result.describe();
    EXPECT_EQ(r.result.out, "") << r.result.describe();
    EXPECT_TRUE(linesInOrder(
        contents(file), {kBanner, kSilent,
                         "ERROR: JVMTI: 98(JVMTI_ERROR_NOT_AVAILABLE): GetSystemProperty "
                         "(collector-port)",
                         "quv-agent: collector-port is not set: give -Dcollector-port=... "
                         "or collector-port=... in the agent options.",
                         "FATAL ERROR, ABORTING: Could not connect. (collector-port is not set)"}))
        << contents(file);
}

// At verbosity 1 one summary line follows "Sent flush"; at 2 each class's
// answer says where it came from. A second run takes the answers from the cache.
TEST_P(AgentOptionsTest, SummaryLineCountsWhatTheHookDid) {
    // Declared outside the loop so that the second run finds what the first one stored.
    quvtest::TempDir cache("quv-summary");
    server.setConfig(ConfigBlock().skipCore(1).end().bytes());
    // The only class with a policy of its own, hence the single replaced answer expected in the
    // cold run.
    server.setPolicy(
        "hook/Greeter",
        ReplyPolicy::replace(
            quvtest::loadClassFile(quvtest::fixtureClassFile("hook-v2", "hook/Greeter")), {}));
    // The groups are, in order, hooked, sent, replaced, from the cache and stored. Store failures
    // must be 0, and the time may be any number.
    const std::regex summary(
        R"(quv-agent: (\d+) classes hooked, (\d+) sent \((\d+) replaced\), (\d+) from the cache, )"
        R"((\d+) stored, 0 store failures, \d+ ms in the hook)");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "cold cache" : "warm cache");
        AgentOptions options = jvmtest::verbose("2");
        options.cachePath = cache.path();
        JvmRun r = runCommand(fixtureCommand("hook", "hook.Main", options));
        ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
        const auto out = lines(r.result.out);
        // Must stop the test here: with fewer than two lines, the index size() - 2 below would
        // wrap around.
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[out.size() - 2], "Sent flush") << r.result.describe();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out.back(), m, summary)) << out.back();
        // Counted from the log instead of fixed, because the number of classes loaded can differ
        // between JDKs. With 50 hooked, the cold run should give 50 sent, 1 replaced, 0 cached, 50
        // stored; the warm run 0, 0, 50, 0.
        const size_t hooked = countStartingWith(r.result.out, "Loading (hook) ");
        EXPECT_EQ(std::stoul(m[1]), hooked);
        EXPECT_EQ(std::stoul(m[2]), run == 0 ? hooked : 0u);
        EXPECT_EQ(std::stoul(m[3]), run == 0 ? 1u : 0u);
        EXPECT_EQ(std::stoul(m[4]), run == 0 ? 0u : hooked);
        EXPECT_EQ(std::stoul(m[5]), run == 0 ? hooked : 0u);  // every answer stored once
        // Checks the agent's own count against what the server received, which is nothing in the
        // warm run.
        EXPECT_EQ(std::stoul(m[2]), r.conn.requests.size());
        // The existing line stays; the answer's source follows it.
        EXPECT_TRUE(linesInOrder(r.result.out,
                                 {"Loading (hook) hook/Greeter",
                                  run == 0 ? "Answered by the server: hook/Greeter (replaced)"
                                           : "Answered from the cache: hook/Greeter",
                                  "Loading (hook) hook/Outer$Inner",
                                  run == 0 ? "Answered by the server: hook/Outer$Inner (unchanged)"
                                           : "Answered from the cache: hook/Outer$Inner"}))
            << r.result.describe();
        // Together with the pairs above, this holds the number of answer lines to the number of
        // hooked classes.
        EXPECT_EQ(countStartingWith(r.result.out, "Answered "), hooked);
    }
    // Level 0 prints no summary.
    JvmRun quiet = runCommand(fixtureCommand("hook", "hook.Main", AgentOptions{}));
    EXPECT_EQ(countStartingWith(quiet.result.out, "quv-agent: "), 0u) << quiet.result.describe();
}

// JDK 25's AOT cache asked for: one line at start says the VM does not use it.
TEST_P(AgentOptionsTest, AotCacheAskedForIsReported) {
    // The skip goes by the exact name, so another JDK older than 24 added to the available ones
    // needs its own condition here.
    if (GetParam() == "jdk17") GTEST_SKIP() << "no AOT cache before JDK 24";
    quvtest::TempDir dir("quv-aot");
    AgentOptions options;
    // The file is never created; giving the option is enough to bring the report.
    options.extra = {"-XX:AOTCache=" + dir.file("missing.aot")};
    JvmRun r = runHello(options);
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_TRUE(linesInOrder(r.result.out, {kBanner, kSilent,
                                            "quv-agent: -XX:AOTCache=" + dir.file("missing.aot") +
                                                " is given, but the VM cannot use an AOT cache "
                                                "while the agent's class file load hook is on (nor "
                                                "the default CDS archive): start-up is slower. "
                                                "agent-hook-start=vminit keeps it (docs/aot.md).",
                                            kReady, "hello"}))
        << r.result.describe();
    // The control run: without the option, nothing prefixed "quv-agent: " may appear at verbosity
    // 0.
    JvmRun plain = runHello(AgentOptions{});
    EXPECT_EQ(countStartingWith(plain.result.out, "quv-agent: "), 0u) << plain.result.describe();
}

// The JDK's name becomes the suffix of each test name, so it may hold only characters gtest allows
// there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Jdks, AgentOptionsTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
