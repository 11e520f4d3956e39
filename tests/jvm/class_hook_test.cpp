// The class load hook in a real JVM: which classes reach the server, what a
// request carries, how each kind of reply changes the class that is defined,
// the order in which traced-method ids reach the Java side, and the agent's
// end when the server fails in the middle of a reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using jvmtest::companionLines;
using jvmtest::hasLine;
using jvmtest::JvmRun;
using jvmtest::lines;
using jvmtest::md5OfFile;
using jvmtest::requestCount;
using jvmtest::verbose;
using quvtest::Bytes;
using quvtest::ConfigBlock;
using quvtest::ReplyPolicy;

const std::string kSet = "hook";

Bytes fixtureBytes(const std::string& internalName, const std::string& set = kSet) {
    return quvtest::loadClassFile(quvtest::fixtureClassFile(set, internalName));
}

// Index of the first line equal to `line`, or -1.
long lineIndex(const std::string& text, const std::string& line) {
    auto all = lines(text);
    auto it = std::find(all.begin(), all.end(), line);
    return it == all.end() ? -1 : static_cast<long>(it - all.begin());
}

const quvtest::ClassRequest* findRequest(const quvtest::ConnectionRecord& conn,
                                         const std::string& name) {
    for (auto& r : conn.requests) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

// Every file below dir whose name starts with `stem`.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& stem) {
    std::vector<std::string> found;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return found;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename().string().rfind(stem, 0) == 0) found.push_back(e.path().string());
    }
    return found;
}

class ClassHookTest : public jvmtest::JdkServerTest {
  protected:
    // Runs a main class of the fixture set under the agent and returns the
    // JVM's outcome with the server's record of its connection.
    JvmRun runMain(const std::string& mainClass, const quvtest::AgentOptions& options = {},
                   std::vector<std::string> args = {}) {
        return runCommand(fixtureCommand(kSet, mainClass, options, std::move(args)));
    }
};

// Which classes are sent, by name prefix, with and without the server's
// request to skip core classes. Without it the early class hook capability
// brings the primordial classes (java/lang/Object first of all) to the hook.
TEST_P(ClassHookTest, SendsClassesByNamePrefix) {
    struct Expectation {
        const char* name;
        bool sentSkippingCore;
        bool sentWithCore;
    };
    const Expectation table[] = {
        {"hook/Probes", true, true},
        {"com/sunrise/Probe", true, true},
        {"javax/quvprobe/Probe", true, true},
        {"jdk/internal/quvprobe/Probe", true, true},
        {"sun/quvprobe/Probe", false, true},
        {"com/sun/quvprobe/Probe", false, true},
        {"java/lang/Object", false, true},
        {"java/lang/String", false, true},
        {"quv/agent/AgentReady", false, false},
        {"quv/agent/TracedMethods", false, false},
    };
    for (int skipCore : {1, 0}) {
        SCOPED_TRACE("skip core " + std::to_string(skipCore));
        server.setConfig(ConfigBlock().skipCore(static_cast<uint8_t>(skipCore)).end().bytes());
        JvmRun r = runMain("hook.Probes", verbose("1"));
        ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
        // The companion classes were loaded: the filter, not chance, kept them back.
        EXPECT_TRUE(hasLine(r.result.out, "[AgentReady] nativeAgentLoaded"));
        EXPECT_TRUE(hasLine(r.result.out, "sun.quvprobe"));

        for (const auto& e : table) {
            const bool sent = skipCore ? e.sentSkippingCore : e.sentWithCore;
            EXPECT_EQ(requestCount(r.conn, e.name), sent ? 1u : 0u) << e.name;
            EXPECT_EQ(hasLine(r.result.out, std::string("Loading (hook) ") + e.name), sent)
                << e.name;
        }
        size_t core = 0;
        for (auto& req : r.conn.requests) {
            EXPECT_NE(req.name.rfind("quv/agent/", 0), 0u) << req.name;
            core += req.name.rfind("java/", 0) == 0 || req.name.rfind("sun/", 0) == 0 ||
                    req.name.rfind("com/sun/", 0) == 0;
        }
        if (skipCore) {
            EXPECT_EQ(core, 0u);
        } else {
            // A small program still defines a few hundred core classes.
            EXPECT_GT(core, 300u) << "requests: " << r.conn.requests.size();
        }
    }
}

// A request is the message code, the class name in internal form, the length
// and exactly the bytes of the class file, in one piece on the wire.
TEST_P(ClassHookTest, RequestCarriesTheClassFile) {
    server.setConfig(ConfigBlock().skipCore(1).end().bytes());
    JvmRun r = runMain("hook.Main", verbose("3"));
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "greeter v1"));

    for (std::string name : {"hook/Main", "hook/Greeter", "hook/Outer$Inner", "hook/Plain"}) {
        SCOPED_TRACE(name);
        const Bytes file = fixtureBytes(name);
        ASSERT_EQ(requestCount(r.conn, name), 1u);
        const quvtest::ClassRequest* req = findRequest(r.conn, name);
        EXPECT_EQ(req->length, static_cast<int32_t>(file.size()));
        EXPECT_TRUE(req->classBytes == file);

        const Bytes framed = quvtest::WireWriter()
                                 .u8(quvproto::kMsgInstrumentClass)
                                 .utf(name)
                                 .i32(file.size())
                                 .raw(file)
                                 .bytes();
        EXPECT_NE(std::search(r.conn.received.begin(), r.conn.received.end(), framed.begin(),
                              framed.end()),
                  r.conn.received.end());

        const long loading = lineIndex(r.result.out, "Loading (hook) " + name);
        const std::string md5 = md5OfFile(quvtest::fixtureClassFile(kSet, name));
        ASSERT_EQ(md5.size(), 32u);
        const long sum = lineIndex(r.result.out, "MD5 sum: " + md5);
        EXPECT_GE(loading, 0);
        EXPECT_GT(sum, loading);
    }
    // The outer class is never needed by this program.
    EXPECT_EQ(requestCount(r.conn, "hook/Outer"), 0u);
}

// A length below -1 is the server's "unchanged, and do not cache this": the
// class stays as it is, nothing is stored, and the next run asks again, in
// both modes.
TEST_P(ClassHookTest, LengthBelowMinusOneIsUnchangedAndNotCached) {
    server.setConfig(ConfigBlock().skipCore(1).end().bytes());
    for (const char* mode : {"exit", "continue"}) {
        for (int32_t length : {-2, -1000, INT32_MIN}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(length));
            quvtest::TempDir cache("quv-hook-uncached");
            server.setPolicy("hook/Greeter", ReplyPolicy::negative(length));
            quvtest::AgentOptions options = verbose("2");
            options.cachePath = cache.path();
            options.extra = {std::string("-Dagent-on-server-loss=") + mode};
            for (int run = 0; run < 2; ++run) {
                JvmRun r = runMain("hook.Main", options);
                EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
                EXPECT_EQ(r.result.err, "") << r.result.describe();
                EXPECT_TRUE(hasLine(r.result.out, "greeter v1")) << r.result.describe();
                EXPECT_TRUE(hasLine(r.result.out,
                                    "The server asked not to cache its answer for hook/Greeter"))
                    << r.result.describe();
                EXPECT_EQ(requestCount(r.conn, "hook/Greeter"), 1u) << "run " << run;
                EXPECT_TRUE(filesStartingWith(cache.path(), "Greeter.").empty());
                EXPECT_FALSE(filesStartingWith(cache.path(), "Plain.").empty());
            }
        }
    }
}

// The reply decides which class the program runs: the server's bytes, or the
// class file as it was.
TEST_P(ClassHookTest, ReplyDecidesTheDefinedClass) {
    const Bytes v2 = fixtureBytes("hook/Greeter", "hook-v2");
    ASSERT_FALSE(v2 == fixtureBytes("hook/Greeter"));
    struct Case {
        const char* what;
        ReplyPolicy policy;
        const char* greeting;
        bool replaced;
    };
    const Case cases[] = {
        {"replace", ReplyPolicy::replace(v2, {}), "greeter v2", true},
        {"unchanged", ReplyPolicy::unchanged(), "greeter v1", false},
    };
    server.setConfig(ConfigBlock().skipCore(1).end().bytes());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.setPolicy("hook/Greeter", c.policy);
        JvmRun r = runMain("hook.Main", verbose("2"));
        ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, c.greeting)) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "inner v1"));
        const long redefining = lineIndex(r.result.out, "Redefining hook/Greeter...");
        EXPECT_EQ(redefining >= 0, c.replaced);
        if (c.replaced) {
            // The upload line follows the class's own Redefining line.
            auto out = lines(r.result.out);
            auto next =
                std::find(out.begin() + redefining, out.end(), "Class definition uploaded.");
            EXPECT_NE(next, out.end());
        }
        // Only the greeter was replaced: nothing else was redefined.
        size_t redefinitions = 0;
        for (auto& line : lines(r.result.out)) redefinitions += line.rfind("Redefining ", 0) == 0;
        EXPECT_EQ(redefinitions, c.replaced ? 1u : 0u);
        EXPECT_EQ(r.result.out.find("MD5 sum: "), std::string::npos) << "a level 3 line";
    }
}

// Ids of classes defined before VM start wait for it and come right after
// nativeAgentLoaded; later ones follow in the order their classes loaded.
// java/lang/Thread is defined in the primordial phase: it is answered with its
// own bytes, captured from a first run, and two ids.
TEST_P(ClassHookTest, TracedIdsReachJavaInOrder) {
    server.setConfig(ConfigBlock().skipCore(0).end().bytes());
    JvmRun capture = runMain("hook.Main");
    ASSERT_EQ(capture.result.exitStatus, 0) << capture.result.describe();
    const quvtest::ClassRequest* thread = findRequest(capture.conn, "java/lang/Thread");
    ASSERT_NE(thread, nullptr);
    const Bytes threadBytes = thread->classBytes;

    server.setPolicy("java/lang/Thread", ReplyPolicy::replace(threadBytes, {1, 2}));
    server.setPolicy("hook/Greeter",
                     ReplyPolicy::replace(fixtureBytes("hook/Greeter", "hook-v2"), {5, 7}));
    server.setPolicy("hook/Outer$Inner",
                     ReplyPolicy::replace(fixtureBytes("hook/Outer$Inner"), {7, 9}));
    JvmRun r = runMain("hook.Main", verbose("1"));
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "greeter v2"));
    EXPECT_TRUE(hasLine(r.result.out, "inner v1"));

    const std::vector<std::string> expected = {
        "[AgentReady] nativeAgentLoaded", "[TracedMethods] setTraced 1",
        "[TracedMethods] setTraced 2",    "[TracedMethods] setTraced 5",
        "[TracedMethods] setTraced 7",    "[TracedMethods] setTraced 7",
        "[TracedMethods] setTraced 9",
    };
    EXPECT_EQ(companionLines(r.result.out), expected) << r.result.describe();
    // Thread's ids were held back until VM start.
    const long buffered =
        lineIndex(r.result.out, "Buffering 2 traced methods, will register later");
    const long vmStart = lineIndex(r.result.out, "VMStart");
    EXPECT_GE(buffered, 0);
    EXPECT_GT(vmStart, buffered);
}

// An error reply ends the VM with the server's text exactly as sent.
TEST_P(ClassHookTest, ErrorReplyEndsTheVm) {
    const std::string text = "no instrumentation for hook/Greeter: 100% %s %d \\n done";
    server.setConfig(ConfigBlock().skipCore(1).end().bytes());
    server.setPolicy("hook/Greeter", ReplyPolicy::error(text));
    JvmRun r = runMain("hook.Main");
    EXPECT_EQ(r.result.exitStatus, 255) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.err, "FATAL ERROR, ABORTING: " + text)) << r.result.describe();
    EXPECT_FALSE(hasLine(r.result.out, "greeter v1"));
    EXPECT_EQ(requestCount(r.conn, "hook/Greeter"), 1u);
}

// A connection lost in the middle of a reply ends the VM at once with a line
// naming what was being read, and leaves no cache entry for the class.
TEST_P(ClassHookTest, ReplyCutOffEndsTheVm) {
    const Bytes v2 = fixtureBytes("hook/Greeter", "hook-v2");
    struct Case {
        const char* what;
        ReplyPolicy policy;
        const char* stderrText;
    };
    const Case cases[] = {
        {"after the length", ReplyPolicy::closeAfterLength(v2, {5, 7}),
         "FATAL ERROR, ABORTING: Lost the connection to the instrumentation server while "
         "reading the class bytes of a class reply (fread: Connection reset by peer)."},
        {"in the class bytes", ReplyPolicy::closeInBytes(v2, {5, 7}),
         "FATAL ERROR, ABORTING: Lost the connection to the instrumentation server while "
         "reading the class bytes of a class reply (fread: Connection reset by peer)."},
        {"before the count", ReplyPolicy::closeInBytes(v2, {5, 7}, v2.size()),
         "FATAL ERROR, ABORTING: Lost the connection to the instrumentation server while "
         "reading the method count of a class reply."},
        {"before the first id", ReplyPolicy::closeInIds(v2, {5, 7}, 0),
         "FATAL ERROR, ABORTING: Lost the connection to the instrumentation server while "
         "reading the method identifiers of a class reply."},
        {"in the ids", ReplyPolicy::closeInIds(v2, {5, 7}, 1),
         "FATAL ERROR, ABORTING: Lost the connection to the instrumentation server while "
         "reading the method identifiers of a class reply."},
    };
    server.setConfig(ConfigBlock().skipCore(1).end().bytes());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quvtest::TempDir cache("quv-hook-cut");
        server.setPolicy("hook/Greeter", c.policy);
        quvtest::AgentOptions options;
        options.cachePath = cache.path();
        JvmRun r = runMain("hook.Main", options);
        EXPECT_EQ(r.result.exitStatus, 255) << r.result.describe();
        EXPECT_LT(r.result.seconds, 30);
        EXPECT_NE(r.result.err.find(c.stderrText), std::string::npos) << r.result.describe();
        EXPECT_FALSE(hasLine(r.result.out, "greeter v1"));
        EXPECT_FALSE(hasLine(r.result.out, "greeter v2"));
        EXPECT_EQ(requestCount(r.conn, "hook/Greeter"), 1u);
        // The cache was in use, but not for Greeter. Main's entry may still
        // have been queued for the writer thread: a fatal exit does not wait.
        EXPECT_LE(filesStartingWith(cache.path(), "Main.").size(), 1u);
        EXPECT_TRUE(filesStartingWith(cache.path(), "Greeter.").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, ClassHookTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
