// quv-cache on a cache that a real JVM filled: it lists what the run stored,
// prunes the entries not used for a month and then clears the rest, and
// after each the program still runs, asking the server again for exactly
// what went.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using jvmtest::hasLine;
using jvmtest::JvmRun;
using jvmtest::md5OfFile;
using jvmtest::requestCount;
using quvtest::ConfigBlock;
using quvtest::ReplyPolicy;

const std::string kTool = QUV_BUILD_DIR "/quv-cache";
const std::string kDefaultPrefix = "efff3fbfd661dbfbf88c725e82a10c2c";
const std::vector<std::string> kClasses = {"hook/Main", "hook/Greeter", "hook/Outer$Inner",
                                           "hook/Plain", "hook/Skipped"};

quvtest::JavaResult runTool(const std::vector<std::string>& args) {
    quvtest::JavaCommand cmd;
    cmd.java = kTool;
    cmd.args = args;
    cmd.timeoutSeconds = 60;
    return quvtest::runJava(cmd);
}

// "<root>/<prefix>/hook/<Simple>.<md5 of the class file>" of a fixture class.
std::string entryStem(const std::string& root, const std::string& internalName) {
    std::string mangled = internalName;
    for (char& c : mangled) c = c == '$' ? '_' : c;
    return root + "/" + kDefaultPrefix + "/" + mangled + "." +
           md5OfFile(quvtest::fixtureClassFile("hook", internalName));
}

// Sets both times of a file days back, as if the entry was last used then.
void makeOld(const std::string& path, int days) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(days) * 86400;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class QuvCacheTest : public jvmtest::JdkServerTest {
  protected:
    void SetUp() override {
        server.setConfig(ConfigBlock().skipCore(1).end().bytes());
        server.setPolicy("hook/Greeter",
                         ReplyPolicy::replace(quvtest::loadClassFile(quvtest::fixtureClassFile(
                                                  "hook-v2", "hook/Greeter")),
                                              {5, 7}));
    }

    // Runs hook.Main on the cache; checks that it ran as with the server
    // alone and that, of the fixture's classes, the server was asked for
    // exactly those in asked. Returns how many classes it was asked for.
    size_t runChecked(const std::string& root, const std::set<std::string>& asked) {
        quvtest::AgentOptions options;
        options.cachePath = root;
        JvmRun r = runCommand(fixtureCommand("hook", "hook.Main", options));
        EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "greeter v2")) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "inner v1"));
        EXPECT_TRUE(hasLine(r.result.out, "[TracedMethods] setTraced 5"));
        EXPECT_TRUE(hasLine(r.result.out, "[TracedMethods] setTraced 7"));
        for (const std::string& name : kClasses) {
            EXPECT_EQ(requestCount(r.conn, name), asked.count(name)) << name;
        }
        return r.conn.requests.size();
    }
};

TEST_P(QuvCacheTest, PrunedAndClearedEntriesAreAskedForAgain) {
    quvtest::TempDir base("quv-cache-tool");
    const std::string root = base.file("cache");
    // Every class has an entry.
    const size_t asked = runChecked(root, {kClasses.begin(), kClasses.end()});
    const std::string entries = std::to_string(asked) + " entries";

    quvtest::JavaResult list = runTool({root, "list"});
    ASSERT_EQ(list.exitStatus, 0) << list.describe();
    EXPECT_EQ(list.out.rfind(kDefaultPrefix + "  " + entries + " (1 instrumented), ", 0), 0u)
        << list.out;
    quvtest::JavaResult verify = runTool({root, "verify"});
    EXPECT_EQ(verify.exitStatus, 0) << verify.describe();
    EXPECT_TRUE(hasLine(verify.out, entries + " checked, 0 problems")) << verify.out;

    // Greeter (instrumented) and Plain (unchanged) were last used 40 days ago.
    const std::string greeter = entryStem(root, "hook/Greeter");
    const std::string plain = entryStem(root, "hook/Plain");
    ASSERT_TRUE(fs::exists(greeter + ".tm")) << greeter;
    ASSERT_TRUE(fs::exists(plain + ".class")) << plain;
    for (const std::string& file : {greeter + ".class", greeter + ".tm", plain + ".class"}) {
        makeOld(file, 40);
    }
    quvtest::JavaResult prune = runTool({"--cache", root, "prune", "--older-than", "30", "-v"});
    ASSERT_EQ(prune.exitStatus, 0) << prune.describe();
    EXPECT_TRUE(hasLine(prune.out, "removed " + greeter + ".class")) << prune.out;
    EXPECT_TRUE(hasLine(prune.out, "removed " + greeter + ".tm")) << prune.out;
    EXPECT_TRUE(hasLine(prune.out, "removed " + plain + ".class")) << prune.out;
    EXPECT_NE(prune.out.find("pruned 2 entries"), std::string::npos) << prune.out;
    EXPECT_FALSE(fs::exists(greeter + ".class"));
    EXPECT_FALSE(fs::exists(greeter + ".tm"));
    EXPECT_TRUE(fs::exists(entryStem(root, "hook/Main") + ".class"));
    runChecked(root, {"hook/Greeter", "hook/Plain"});
    // Each run added its counts at exit: every class of the first was a
    // miss, the second asked for the two pruned.
    quvtest::JavaResult stats = runTool({root, "stats"});
    ASSERT_EQ(stats.exitStatus, 0) << stats.describe();
    EXPECT_NE(stats.out.find("run totals       2 runs since "), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("  misses         " + std::to_string(asked + 2) + " ("),
              std::string::npos)
        << stats.out;

    // An empty name from a script clears nothing; everything needs --all.
    quvtest::JavaResult empty = runTool({root, "clear", ""});
    EXPECT_EQ(empty.exitStatus, 2) << empty.describe();
    EXPECT_TRUE(fs::exists(root + "/" + kDefaultPrefix));
    quvtest::JavaResult clear = runTool({root, "clear", "--all"});
    ASSERT_EQ(clear.exitStatus, 0) << clear.describe();
    EXPECT_EQ(clear.out.rfind("cleared " + kDefaultPrefix + ": " + entries + " (", 0), 0u)
        << clear.out;
    EXPECT_FALSE(fs::exists(root + "/" + kDefaultPrefix));
    EXPECT_EQ(runChecked(root, {kClasses.begin(), kClasses.end()}), asked);
}

// JVMs loading 300 classes on 8 threads while quv-cache prunes the whole
// cache again and again: entries go while they are read and written, and
// every JVM still runs as with the server alone; at the end every entry
// left is whole.
TEST_P(QuvCacheTest, PruningWhileJvmsRunLeavesThemUnharmed) {
    std::set<int> allIds;
    for (auto& [name, id] : jvmtest::manyClassIds(1000)) {
        server.setPolicy(
            name, ReplyPolicy::replace(
                      quvtest::loadClassFile(quvtest::fixtureClassFile("hook", name)), {id}));
        allIds.insert(id);
    }
    quvtest::TempDir base("quv-cache-tool-busy");
    const std::string root = base.file("cache");
    quvtest::AgentOptions options;
    options.cachePath = root;
    const quvtest::JavaCommand jvm = fixtureCommand("hook", "hook.Many", options);

    std::atomic<bool> done{false};
    std::atomic<int> prunes{0}, removing{0};
    std::vector<std::string> pruneFailures;
    std::thread pruner([&] {
        while (!done) {
            const quvtest::JavaResult r = runTool({root, "prune", "--max-size", "0"});
            // Before the first JVM has stored anything there is no cache yet.
            if (r.exitStatus != 0 && r.err != "quv-cache: no cache at " + root + "\n") {
                pruneFailures.push_back(r.describe());
            }
            if (r.exitStatus == 0 && r.out.rfind("pruned 0 ", 0) != 0) ++removing;
            ++prunes;
        }
    });
    constexpr int kRounds = 3, kJvms = 2;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<quvtest::JavaResult> results(kJvms);
        std::vector<std::thread> threads;
        for (int i = 0; i < kJvms; ++i) {
            threads.emplace_back([&results, i, &jvm] { results[i] = quvtest::runJava(jvm); });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < kJvms; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", JVM " + std::to_string(i));
            EXPECT_EQ(results[i].exitStatus, 0) << results[i].describe();
            EXPECT_TRUE(hasLine(results[i].out, "many ok")) << results[i].describe();
            std::set<int> ids;
            for (const std::string& line : jvmtest::lines(results[i].out)) {
                if (line.rfind("[TracedMethods] setTraced ", 0) == 0)
                    ids.insert(std::stoi(line.substr(26)));
            }
            EXPECT_EQ(ids, allIds);
        }
    }
    done = true;
    pruner.join();
    EXPECT_GT(removing.load(), kRounds)
        << "the pruner hardly removed anything, in " << prunes.load() << " runs";
    EXPECT_TRUE(pruneFailures.empty()) << pruneFailures.front();
    quvtest::JavaResult verify = runTool({root, "verify"});
    EXPECT_EQ(verify.exitStatus, 0) << verify.describe();
}

INSTANTIATE_TEST_SUITE_P(Jdks, QuvCacheTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
