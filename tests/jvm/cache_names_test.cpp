// Class names that cannot be file names on Windows (device names, characters
// Windows refuses) stay out of the cache on every platform, so that a cache
// means the same everywhere: such classes are still sent to the server, and
// the cache holds no file for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using jvmtest::hasLine;
using jvmtest::requestCount;

class CacheNamesTest : public jvmtest::JdkServerTest {
  protected:
    void SetUp() override { server.setConfig(quvtest::ConfigBlock().skipCore(1).end().bytes()); }
};

TEST_P(CacheNamesTest, NamesWindowsCannotHoldAreSentButNeverCached) {
    const std::vector<std::string> unsafe = {
        "hook.CON", "hook.aux", "hook.nul.Txt", "hook.COM1", "hook.lpt9.X", "hook.a:b",
        "hook.Q?",  "hook.S*",  "hook.P|Q",     "hook.L<G>", "hook.pkg .X",
    };
    const std::vector<std::string> safe = {"hook.Console", "hook.COM10", "hook.Nullable"};
    std::vector<std::string> args = unsafe;
    args.insert(args.end(), safe.begin(), safe.end());

    quvtest::TempDir base("quv-cache-winnames");
    const std::string root = base.file("cache");
    quvtest::AgentOptions options;
    options.cachePath = root;
    jvmtest::JvmRun r = runCommand(fixtureCommand("hook", "hook.Definer", options, args));
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "definer done"));

    auto internal = [](std::string name) {
        std::replace(name.begin(), name.end(), '.', '/');
        return name;
    };
    for (const std::string& name : args) {
        EXPECT_EQ(requestCount(r.conn, internal(name)), 1u) << name;
    }
    std::set<std::string> stems;  // "<dir relative to the prefix>/<file name up to its first dot>"
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const fs::path rel = fs::relative(e.path(), root);
        const std::string file = e.path().filename().string();
        std::string stem = fs::path(*std::next(rel.begin())).string();  // below the prefix
        for (auto it = std::next(rel.begin(), 2); it != rel.end(); ++it) {
            stem += "/" + it->string();
        }
        stems.insert(stem.substr(0, stem.size() - file.size()) + file.substr(0, file.find('.')));
    }
    for (const std::string& name : unsafe) {
        const std::string in = internal(name);
        for (const std::string& s : stems) {
            EXPECT_NE(s, in) << "cached: " << name;
            EXPECT_NE(s.rfind(in + "/", 0), 0u) << "cached below: " << name;
        }
    }
    EXPECT_EQ(stems.count("hook/nul"), 0u);
    for (const std::string& name : safe) EXPECT_EQ(stems.count(internal(name)), 1u) << name;
}

INSTANTIATE_TEST_SUITE_P(Jdks, CacheNamesTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
