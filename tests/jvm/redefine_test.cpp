// A class that another agent redefines reaches the hook again, with the bytes
// that agent gives: it is sent to the server like a class being loaded, and
// the server's answer is what the VM defines.
#include <gtest/gtest.h>

#include <string>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

using jvmtest::hasLine;
using jvmtest::JvmRun;
using jvmtest::requestCount;
using jvmtest::tracedIds;
using jvmtest::verbose;
using quvtest::Bytes;
using quvtest::ReplyPolicy;

class RedefineTest : public jvmtest::JdkServerTest {};

TEST_P(RedefineTest, RedefinedClassIsSentAgain) {
    const std::string target = "redefine/Target";
    server.setPolicy(
        target,
        ReplyPolicy::replace(
            quvtest::loadClassFile(quvtest::fixtureClassFile("redefine-v2", target)), {41}));
    quvtest::JavaCommand cmd = fixtureCommand("redefine", "redefine.Redefiner", verbose("1"));
    cmd.jvmArgs.push_back("-javaagent:" + std::string(QUV_JAVA_CLASSES) + "/redefine.jar");
    JvmRun r = runCommand(cmd);

    ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "before: target v2")) << r.result.out;
    // The redefinition carried the class path's own bytes; the server's
    // answer replaced them again.
    EXPECT_TRUE(hasLine(r.result.out, "after: target v2")) << r.result.out;
    ASSERT_EQ(requestCount(r.conn, target), 2u);
    const Bytes original = quvtest::loadClassFile(quvtest::fixtureClassFile("redefine", target));
    for (auto& request : r.conn.requests) {
        if (request.name == target) {
            EXPECT_EQ(request.classBytes, original);
        }
    }
    EXPECT_EQ(tracedIds(r.result.out).count(41), 2u);
}

INSTANTIATE_TEST_SUITE_P(Jdks, RedefineTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const auto& param) { return param.param; });

}  // namespace
