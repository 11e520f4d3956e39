// A real workload under agent-on-server-loss=continue: javac compiles the
// companion classes and the hook fixtures (a few hundred class files) with
// every class it loads sent to the server (about 2200), and the server drops
// the connection in the middle of its 1000th reply. javac
// must finish as it does without the agent: the same status, the same output
// and the same class files, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

#ifndef QUV_SOURCE_DIR
#error "QUV_SOURCE_DIR must name the source tree"
#endif

namespace {

namespace fs = std::filesystem;
using quvtest::ReplyPolicy;

// The class files below dir, by path relative to it, with their bytes.
std::map<std::string, std::string> classFiles(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        files[fs::relative(e.path(), dir).string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

std::vector<std::string> javaSources() {
    std::vector<std::string> sources;
    // hook.Many, with its 300 nested classes, is written by the build.
    for (const std::string& dir : {std::string(QUV_SOURCE_DIR) + "/java/companion",
                                   std::string(QUV_SOURCE_DIR) + "/tests/jvm/java/hook",
                                   std::string(QUV_BUILD_DIR) + "/java-sources/hook"}) {
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (e.path().extension() == ".java") sources.push_back(e.path().string());
    }
    return sources;
}

// The lines of text that are not the agent's own, nor its companions'.
std::vector<std::string> withoutAgentLines(const std::string& text) {
    std::vector<std::string> kept;
    for (auto& line : jvmtest::lines(text)) {
        if (line == "Loading BCI agent - v2.3" ||
            line == "agent-verbose property not specified, going silent." ||
            line.rfind("quv-agent: ", 0) == 0 || line.rfind("[AgentReady]", 0) == 0)
            continue;
        kept.push_back(line);
    }
    return kept;
}

class JavacWorkloadTest : public jvmtest::JdkServerTest {
  protected:
    quvtest::JavaResult compile(const std::string& out, std::vector<std::string> agentArgs) {
        quvtest::JavaCommand cmd;
        cmd.java = jdk().java();
        cmd.jvmArgs = std::move(agentArgs);
        cmd.jvmArgs.insert(cmd.jvmArgs.end(), {"-m", "jdk.compiler/com.sun.tools.javac.Main"});
        cmd.args = {"-nowarn", "-encoding", "UTF-8", "-d", out};
        for (auto& source : javaSources()) cmd.args.push_back(source);
        cmd.timeoutSeconds = 120;
        return quvtest::runJava(cmd);
    }
};

TEST_P(JavacWorkloadTest, ServerLostMidRunLeavesTheCompilationAsWithoutTheAgent) {
    quvtest::TempDir plainOut("quv-javac-plain"), agentOut("quv-javac-agent");
    const quvtest::JavaResult plain = compile(plainOut.path(), {});
    ASSERT_EQ(plain.exitStatus, 0) << plain.describe();

    // Every class javac loads is sent; the 1000th reply is cut off after its
    // length, as when the server dies.
    constexpr int kAnsweredBeforeLoss = 1000;
    std::atomic<int> requests{0};
    quvtest::TestServer::Hooks hooks;
    hooks.answer = [&](int, const quvtest::ClassRequest& req) -> std::optional<ReplyPolicy> {
        if (++requests == kAnsweredBeforeLoss) return ReplyPolicy::closeAfterLength(req.classBytes);
        return std::nullopt;
    };
    server.setHooks(hooks);
    server.setRecordRaw(false);
    server.setConfig(quvtest::ConfigBlock().skipCore(0).end().bytes());
    quvtest::AgentOptions options;
    options.extra = {"-Dagent-on-server-loss=continue"};
    const quvtest::JavaResult r =
        compile(agentOut.path(), quvtest::agentArgs(server.port(), options));

    EXPECT_EQ(r.exitStatus, plain.exitStatus) << r.describe();
    EXPECT_EQ(requests.load(), kAnsweredBeforeLoss) << "nothing is sent after the loss";
    const std::vector<std::string> agentErr = jvmtest::lines(r.err);
    EXPECT_EQ(std::count_if(agentErr.begin(), agentErr.end(),
                            [](const std::string& l) { return l.rfind("quv-agent: ", 0) == 0; }),
              1)
        << r.describe();
    EXPECT_EQ(withoutAgentLines(r.out), withoutAgentLines(plain.out)) << r.describe();
    EXPECT_EQ(withoutAgentLines(r.err), withoutAgentLines(plain.err)) << r.describe();
    const auto expected = classFiles(plainOut.path());
    EXPECT_GT(expected.size(), 300u);
    EXPECT_TRUE(classFiles(agentOut.path()) == expected) << "class files differ";
}

INSTANTIATE_TEST_SUITE_P(Jdks, JavacWorkloadTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
