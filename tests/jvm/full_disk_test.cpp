// A cache on a disk that fills up while the program loads its classes, from
// one thread and from eight: the VM ends at once with status 255 and one line
// that names the file and the reason, no thread is left waiting, and the store
// that failed leaves no temporary file behind. The disk is a small tmpfs
// mounted in this test process's own mount namespace, which the JVM inherits.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using quvtest::ReplyPolicy;

const std::string kSet = "hook";

class FullDiskTest : public jvmtest::JdkServerTest {
  protected:
    void SetUp() override {
        root_ = base_.file("cache");
        fs::create_directories(root_);
        // 64 KiB: a few entries of hook.Many fit, then every write fails.
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=64k") != 0) {
            GTEST_SKIP() << "needs root and a mount namespace";
        }
        mounted_ = true;
        server.setConfig(quvtest::ConfigBlock().skipCore(1).end().bytes());
        server.setRecordRaw(false);
        for (auto& [name, id] : jvmtest::manyClassIds(7000)) {
            const quvtest::Bytes bytes =
                quvtest::loadClassFile(quvtest::fixtureClassFile(kSet, name));
            server.setPolicy(name, ReplyPolicy::replace(bytes, {id}));
        }
    }
    void TearDown() override {
        if (mounted_) umount2(root_.c_str(), MNT_DETACH);
    }

    // shared.Load on `threads` threads, loading hook.Many's classes.
    quvtest::JavaCommand loadCommand(int threads) const {
        quvtest::AgentOptions options;
        options.cachePath = root_;
        quvtest::JavaCommand cmd =
            fixtureCommand("shared", "shared.Load", options, {std::to_string(threads)});
        for (size_t i = 0; i + 1 < cmd.jvmArgs.size(); ++i) {
            if (cmd.jvmArgs[i] == "-cp")
                cmd.jvmArgs[i + 1] += ":" + quvtest::fixtureClassPath(kSet);
        }
        cmd.timeoutSeconds = 30;
        return cmd;
    }

    std::vector<std::string> temporaryFiles() const {
        std::vector<std::string> found;
        for (auto& e : fs::recursive_directory_iterator(root_)) {
            if (e.path().filename().string().rfind(".tmp.", 0) == 0)
                found.push_back(e.path().string());
        }
        return found;
    }

    quvtest::TempDir base_{"quv-full-disk"};
    std::string root_;
    bool mounted_ = false;
};

TEST_P(FullDiskTest, FillingDiskEndsTheVmWithTheFileAndTheReason) {
    for (int threads : {1, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " loading threads");
        for (auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());

        const quvtest::JavaResult r = runCommand(loadCommand(threads)).result;
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, 255) << r.describe();
        EXPECT_FALSE(jvmtest::hasLine(r.out, "load ok")) << r.describe();

        // One line, and it is the store's: what failed, the file, the reason.
        std::vector<std::string> failures;
        for (const std::string& line : jvmtest::lines(r.err)) {
            if (line.find("No space left on device") != std::string::npos) failures.push_back(line);
        }
        ASSERT_EQ(failures.size(), 1u) << r.describe();
        const std::string& line = failures[0];
        EXPECT_TRUE(line.rfind("Writing cached class: " + root_ + "/", 0) == 0 ||
                    line.rfind("Writing cached traced methods: " + root_ + "/", 0) == 0)
            << line;
        EXPECT_EQ(line.substr(line.size() - 25), ": No space left on device") << line;

        // From one thread, the failed store was the only one under way.
        if (threads == 1) {
            EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, FullDiskTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
