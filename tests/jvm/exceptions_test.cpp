// Exception capture in a real JVM: what the receiver is told, the capture
// switch of the configuration block, the verbosity lines, and the two ends
// of a report: a nested exception is fatal unless it comes from one of the
// class-loading methods that are ignored.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

using quvtest::Jdk;
using JvmRun = jvmtest::LinedRun;

// The inputs of one run of the fixture program. The defaults give the plainest run, one exception
// with capture on and a receiver line for it, so each test sets just the fields it is about.
struct Options {
    bool capture = true;
    std::string verbose = "0";
    // Empty leaves the property off the command line altogether, so the receiver runs in its
    // default mode.
    std::string receiverMode;  // quv.test.receiver
    bool printEach = true;     // quv.receiver.print=each: one receiver line per report
    std::vector<std::string> args = {"once"};
    std::vector<std::string> extraJvmArgs;
};

// Each call starts its own server and its own JVM, so nothing carries over between runs. The
// server is a local and must outlive the JVM, which holds because the result is returned only
// after the run.
JvmRun runThrower(const Jdk& jdk, const Options& o) {
    quvtest::TestServer server;
    server.setHostId(1);
    quvtest::ConfigBlock config;
    config.skipCore(1);
    // With capture off the entry is left out of the block rather than sent as 0, so that run also
    // checks what the agent does when the server says nothing about exceptions.
    if (o.capture) config.captureExceptions(1);
    server.setConfig(config.end().bytes());
    quvtest::AgentOptions options = jvmtest::verbose(o.verbose);
    if (!o.receiverMode.empty()) options.extra.push_back("-Dquv.test.receiver=" + o.receiverMode);
    if (o.printEach) options.extra.push_back("-Dquv.receiver.print=each");
    options.extra.insert(options.extra.end(), o.extraJvmArgs.begin(), o.extraJvmArgs.end());
    return jvmtest::runLined(jvmtest::agentCommand(jdk.java(), server.port(), options, "exceptions",
                                                   "acc.Thrower", o.args, 120));
}

// regex_match has to cover the whole line: patterns need no anchors, and a line with extra text
// before or after is not counted.
int countMatching(const JvmRun& run, const std::string& pattern) {
    std::regex re(pattern);
    int n = 0;
    for (const auto& l : run.lines) n += std::regex_match(l, re);
    return n;
}

// rfind with position 0 can only match at the start of the line, so this is a starts-with test for
// lines whose tail varies.
int countPrefix(const JvmRun& run, const std::string& prefix) {
    int n = 0;
    for (const auto& l : run.lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

// The bytecode offset of the athrow in acc/Thrower.work, from javap.
int athrowOffset(const Jdk& jdk) {
    quvtest::JavaCommand cmd;
    // javap comes from the JDK under test and reads the compiled fixture, so the expected offset
    // follows the class file and no number has to be kept here by hand.
    cmd.java = jdk.javaHome + "/bin/javap";
    cmd.args = {"-c", "-cp", quvtest::fixtureClassPath("exceptions"), "acc.Thrower"};
    quvtest::JavaResult r = quvtest::runJava(cmd);
    std::istringstream in(r.out);
    bool inWork = false;
    std::regex athrow(R"(\s*(\d+): athrow\s*)");
    for (std::string line; std::getline(in, line);) {
        // javap prints a method's header before its code. The flag stays set from work's header
        // on, so the first athrow after it wins: a line such as "  12: athrow" gives 12.
        if (line.find(" work(int)") != std::string::npos) inWork = true;
        std::smatch m;
        if (inWork && std::regex_match(line, m, athrow)) return std::stoi(m[1]);
    }
    // Also the result when javap printed nothing usable, so callers must check for a negative
    // value first.
    return -1;
}

// Accepts any bytecode offset, for tests that count reports and leave the exact offset to the
// javap comparison.
const char* const kThrowerReport =
    R"(\[ExceptionGeneratedReceiver\] work \(I\)I Lacc/Thrower; (\d+) java\.lang\.IllegalStateException)";

class ExceptionsJvmTest : public ::testing::TestWithParam<Jdk> {};

TEST_P(ExceptionsJvmTest, ReceiverGetsMethodClassBciAndException) {
    const int bci = athrowOffset(GetParam());
    ASSERT_GE(bci, 0);
    JvmRun run = runThrower(GetParam(), Options{});
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
    const std::string expected = "[ExceptionGeneratedReceiver] work (I)I Lacc/Thrower; " +
                                 std::to_string(bci) + " java.lang.IllegalStateException";
    // Whole lines are compared, so a wrong offset or a second report of the same throw fails.
    // Reports of exceptions from other methods do no harm.
    int found = 0;
    for (const auto& l : run.lines) found += l == expected;
    EXPECT_EQ(found, 1) << "expected: " << expected << "\n" << run.result.describe();
    EXPECT_EQ(countPrefix(run, "thrower done"), 1);
}

// The receiver's line is UTF-8: a two-byte letter and a supplementary one
// (a surrogate pair in the Java name) come out as the encoder must make them.
TEST_P(ExceptionsJvmTest, ReceiverLineIsUtf8) {
    quvtest::TestServer server;
    server.setConfig(quvtest::ConfigBlock().skipCore(1).captureExceptions(1).end().bytes());
    quvtest::AgentOptions options = jvmtest::verbose("0");
    options.extra.push_back("-Dquv.receiver.print=each");
    JvmRun run = jvmtest::runLined(jvmtest::agentCommand(GetParam().java(), server.port(), options,
                                                         "exceptions", "acc.Unicode", {}, 120));
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
    EXPECT_EQ(countPrefix(run,
                          "[ExceptionGeneratedReceiver] w\xc3\xb6rk\xf0\x9d\x94\x98 (I)I "
                          "Lacc/Unicode; "),
              1)
        << run.result.describe();
    EXPECT_EQ(countPrefix(run, "unicode done"), 1) << run.result.describe();
}

TEST_P(ExceptionsJvmTest, CaptureOffNeverLooksUpTheReceiver) {
    Options o;
    o.capture = false;
    // The highest level used here, at which lookups and events would be printed if they happened.
    // At a lower one the zero counts below would prove less.
    o.verbose = "3";
    o.args = {"times", "5"};
    JvmRun run = runThrower(GetParam(), o);
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
    // Shows that five exceptions really were thrown and caught, so the missing reports are not for
    // want of events.
    EXPECT_EQ(countPrefix(run, "caught 5"), 1) << run.result.describe();
    // The VM-start bindings are there (the line is printed at this level) ...
    EXPECT_GE(countPrefix(run, "Loading (jni) "), 1) << run.result.describe();
    // ... but not the receiver's.
    EXPECT_EQ(countPrefix(run, "Loading (jni) quv/agent/ExceptionGeneratedReceiver"), 0);
    EXPECT_EQ(countPrefix(run, "Loading (jni-ignore) "), 0);
    EXPECT_EQ(countPrefix(run, "[ExceptionGeneratedReceiver]"), 0);
    EXPECT_EQ(countPrefix(run, "Exception generated: "), 0);
    EXPECT_EQ(countPrefix(run, "Exception detected by native agent."), 0);
}

TEST_P(ExceptionsJvmTest, VerbosityLinesFollowTheReports) {
    struct Case {
        const char* verbose;
        bool generatedLines, detectedLines;
    } cases[] = {{"0", false, false}, {"1", true, false}, {"3", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verbose);
        Options o;
        o.verbose = c.verbose;
        o.args = {"times", "5"};
        JvmRun run = runThrower(GetParam(), o);
        ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
        EXPECT_EQ(countMatching(run, kThrowerReport), 5) << run.result.describe();
        // The per-report lines, not the count at exit.
        const int reports =
            countMatching(run, R"(\[ExceptionGeneratedReceiver\] \S+ \S+ \S+ -?\d+ \S+)");
        const int generated = countPrefix(run, "Exception generated: ");
        const int detected = countPrefix(run, "Exception detected by native agent.");
        // The receiver may also report exceptions from outside the fixture, so the agent's lines
        // are compared with all its reports, not with 5. If it printed 7, level 1 needs 7 lines
        // and level 0 none. The pattern for reports wants five fields after the tag, which keeps
        // the shorter count at exit out.
        EXPECT_EQ(generated, c.generatedLines ? reports : 0) << run.result.describe();
        EXPECT_EQ(countMatching(run, R"(Exception generated: work, \(I\)I, Lacc/Thrower;, \d+)"),
                  c.generatedLines ? 5 : 0);
        // Every event past the lazy lookup, reported or ignored.
        if (c.detectedLines) {
            EXPECT_GE(detected, reports);
        } else {
            EXPECT_EQ(detected, 0);
        }
        if (std::string(c.verbose) == "3") {
            // Five reports but one lookup: the receiver is bound once and then reused. The count
            // of ignored methods below is exact too, so it has to change with the agent's list.
            EXPECT_EQ(countPrefix(run, "Loading (jni) quv/agent/ExceptionGeneratedReceiver"), 1);
            EXPECT_EQ(countPrefix(run, "Loading (jni-ignore) "), 8);
        }
    }
}

// The receiver would catch its own exception, but the agent sees the event at the throw, while the
// report is still running, and ends the VM before the handler is reached.
TEST_P(ExceptionsJvmTest, ExceptionInsideTheReceiverEndsTheVm) {
    quvtest::TempDir dir("quv-exc");
    Options o;
    o.receiverMode = "throw-and-catch";
    // The JVM replaces %p with its process id, and the crash log goes into the temporary
    // directory, which has to outlive the run.
    o.extraJvmArgs = {"-XX:-CreateCoredumpOnCrash", "-XX:ErrorFile=" + dir.file("hs_err_%p.log")};
    JvmRun run = runThrower(GetParam(), o);
    EXPECT_FALSE(run.result.timedOut);
    EXPECT_NE(run.result.exitStatus, 0) << run.result.describe();
    const std::string message =
        "FATAL ERROR in native method: Recursive exeception event - probable cause is that the "
        "connection to the QUV database has been lost. Exiting.";
    // Both streams are searched, so the test does not depend on which one the VM writes its fatal
    // message to.
    EXPECT_NE((run.result.out + run.result.err).find(message), std::string::npos)
        << run.result.describe();
    EXPECT_EQ(countPrefix(run, "[ExceptionGeneratedReceiver] caught inside the receiver"), 0);
    EXPECT_EQ(countPrefix(run, "thrower done"), 0);
}

TEST_P(ExceptionsJvmTest, ClassLoadingFailureInsideTheReceiverIsIgnored) {
    Options o;
    o.receiverMode = "load-missing-class-via-URLClassLoader";
    o.args = {"times", "3"};
    o.extraJvmArgs = {"-XX:-CreateCoredumpOnCrash"};
    JvmRun run = runThrower(GetParam(), o);
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.describe();
    EXPECT_EQ(countMatching(run, kThrowerReport), 3) << run.result.describe();
    // Every report made its failing lookup, and none of those was reported.
    const int notFound = countPrefix(run, "[ExceptionGeneratedReceiver] missing class not found");
    EXPECT_EQ(notFound, 3) << run.result.describe();
    // The total closes the gap left by the separate counts: 3 reports, 3 failed lookups and 1
    // closing count make 7, so a single report of a class-loading exception would give 8.
    EXPECT_EQ(countPrefix(run, "[ExceptionGeneratedReceiver] "), 3 + notFound + 1)
        << "and the count at exit";
    // A report line starts with the method's name, so a reported failure of findClass would show
    // up under this prefix.
    EXPECT_EQ(countPrefix(run, "[ExceptionGeneratedReceiver] findClass "), 0);
    EXPECT_EQ(run.result.err.find("FATAL"), std::string::npos) << run.result.describe();
    EXPECT_EQ(countPrefix(run, "thrower done"), 1);
}

// Runs each test once per JDK found. The name becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Jdks, ExceptionsJvmTest, ::testing::ValuesIn(quvtest::availableJdks()),
                         [](const testing::TestParamInfo<Jdk>& p) { return p.param.name; });

}  // namespace
