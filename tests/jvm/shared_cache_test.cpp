// One cache root shared by JVMs that do not know of each other, as containers
// mounting one host directory are: each JVM in its own PID namespace (so
// every one of them is process 1), all on one cold root at once. Every entry
// must then hold exactly what the server sent for its class, and a later JVM
// must run from the cache alone while the server refuses every request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jvmtest::hasLine;
using jvmtest::tracedFile;
using jvmtest::tracedIds;
using quvtest::Bytes;
using quvtest::ReplyPolicy;

const std::string kSet = "hook";
const std::string kUnshare = "/usr/bin/unshare";

// Whether this process may start programs in PID namespaces of their own.
bool canUnsharePid() {
    static const bool can = geteuid() == 0 && access(kUnshare.c_str(), X_OK) == 0 &&
                            system((kUnshare + " --pid --fork --mount-proc true").c_str()) == 0;
    return can;
}

// hook.Many's 300 classes, each answered with its own bytes and its own id.
std::map<std::string, int32_t> manyClassIds() { return jvmtest::manyClassIds(5000); }

Bytes fixtureBytes(const std::string& internalName) {
    return quvtest::loadClassFile(quvtest::fixtureClassFile(kSet, internalName));
}

class SharedCacheTest : public jvmtest::JdkServerTest {
  protected:
    void SetUp() override {
        if (!canUnsharePid()) GTEST_SKIP() << "needs root and unshare --pid";
        server.setConfig(quvtest::ConfigBlock().skipCore(1).end().bytes());
        server.setRecordRaw(false);
    }

    // shared.Load on `threads` threads, loading hook.Many's classes.
    quvtest::JavaCommand loadCommand(const std::string& root, int threads) const {
        quvtest::AgentOptions options;
        options.cachePath = root;
        // Reflection stays native, so that no JVM defines generated accessor
        // classes whose bytes depend on timing.
        options.extra.push_back("-Dsun.reflect.inflationThreshold=2147483647");
        quvtest::JavaCommand cmd =
            fixtureCommand("shared", "shared.Load", options, {std::to_string(threads)});
        for (size_t i = 0; i + 1 < cmd.jvmArgs.size(); ++i) {
            if (cmd.jvmArgs[i] == "-cp")
                cmd.jvmArgs[i + 1] += ":" + quvtest::fixtureClassPath(kSet);
        }
        return cmd;
    }

    // The same JVM as process 1 of a PID namespace of its own.
    static quvtest::JavaCommand inOwnPidNamespace(quvtest::JavaCommand cmd) {
        std::vector<std::string> args = {"--pid", "--fork", "--mount-proc", cmd.java};
        args.insert(args.end(), cmd.jvmArgs.begin(), cmd.jvmArgs.end());
        cmd.java = kUnshare;
        cmd.jvmArgs = args;
        return cmd;
    }

    static void expectLoadRan(const quvtest::JavaResult& r) {
        EXPECT_FALSE(r.timedOut);
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        EXPECT_TRUE(hasLine(r.out, "load ok")) << r.describe();
        std::multiset<int> all;
        for (auto& kv : manyClassIds()) all.insert(kv.second);
        EXPECT_EQ(tracedIds(r.out), all);
    }
};

TEST_P(SharedCacheTest, JvmsInSeparatePidNamespacesShareOneColdCache) {
    const auto ids = manyClassIds();
    for (auto& [name, id] : ids)
        server.setPolicy(name, ReplyPolicy::replace(fixtureBytes(name), {id}));
    quvtest::TempDir root("quv-shared-cache");

    constexpr int kJvms = 8;
    std::vector<quvtest::JavaResult> results(kJvms);
    std::vector<std::thread> threads;
    const quvtest::JavaCommand cmd = inOwnPidNamespace(loadCommand(root.path(), 8));
    for (int i = 0; i < kJvms; ++i) {
        threads.emplace_back([&results, i, cmd] { results[i] = quvtest::runJava(cmd); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kJvms; ++i) {
        SCOPED_TRACE("JVM " + std::to_string(i));
        expectLoadRan(results[i]);
    }
    ASSERT_TRUE(server.waitForFinished(kJvms, 10s));

    // Exactly what the server sent for each class, and nothing half-made.
    size_t entries = 0;
    for (auto& e : fs::recursive_directory_iterator(root.path())) {
        if (!e.is_regular_file()) continue;
        const std::string file = e.path().filename().string();
        EXPECT_NE(file.rfind(".tmp", 0), 0u) << "left over: " << e.path();
        if (file.rfind("Many_C", 0) != 0 || e.path().extension() != ".class") continue;
        ++entries;
        const std::string name = "hook/Many$" + file.substr(5, 4);
        SCOPED_TRACE(name);
        ASSERT_EQ(ids.count(name), 1u);
        EXPECT_TRUE(quvtest::loadClassFile(e.path().string()) == fixtureBytes(name));
        fs::path tm = e.path();
        tm.replace_extension(".tm");
        EXPECT_TRUE(fs::exists(tm) &&
                    quvtest::loadClassFile(tm.string()) == tracedFile({ids.at(name)}));
    }
    EXPECT_EQ(entries, ids.size());

    // A server that refuses every request: the JVM starts and runs from the
    // cache. One loading thread, so that it needs no class that only
    // contention among threads brings in.
    server.clearPolicies();
    server.setDefaultPolicy(ReplyPolicy::error("instrumentation refused"));
    jvmtest::JvmRun fromCache = runCommand(loadCommand(root.path(), 1));
    expectLoadRan(fromCache.result);
    EXPECT_TRUE(fromCache.conn.requests.empty())
        << fromCache.conn.requests.size() << " requests, the first "
        << fromCache.conn.requests.front().name;
}

INSTANTIATE_TEST_SUITE_P(Jdks, SharedCacheTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
