#include "java/jniutils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/settings.h"
#include "fake_jni.h"
#include "test_settings.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const char* const kClass = "quv/agent/TracedMethods";

TEST(StaticVoidMethodTest, BindsAGlobalClassReferenceAndForwardsArguments) {
    TestSettings settings;
    startSettings().propVerbose = 0;
    fakejni::FakeJni jni;

    StaticVoidMethod setTraced(jni.env(), kClass, "setTraced", "(I)V");
    ASSERT_NE(setTraced.clazz, nullptr);
    ASSERT_NE(setTraced.methodId, nullptr);
    // Calls come later and from other threads: a local reference would be
    // dead by then.
    EXPECT_TRUE(jni.isGlobalRef(setTraced.clazz));
    EXPECT_EQ(jni.nameOf(setTraced.clazz), kClass);

    setTraced.invoke(jni.env(), 5);
    setTraced.invoke(jni.env(), -1);
    EXPECT_THAT(jni.trace({"FindClass", "GetStaticMethodID", "CallStaticVoidMethodV"}),
                ElementsAre("FindClass quv/agent/TracedMethods",
                            "GetStaticMethodID quv/agent/TracedMethods.setTraced (I)V",
                            "CallStaticVoidMethodV quv/agent/TracedMethods.setTraced(5)",
                            "CallStaticVoidMethodV quv/agent/TracedMethods.setTraced(-1)"));
}

// Arguments of several kinds pass through the variadic call unchanged, as
// the exception receiver's (String, String, String, int, Throwable) need.
TEST(StaticVoidMethodTest, ForwardsMixedArgumentKinds) {
    TestSettings settings;
    startSettings().propVerbose = 0;
    fakejni::FakeJni jni;
    StaticVoidMethod method(jni.env(), "quv/agent/ExceptionGeneratedReceiver", "exceptionGenerated",
                            "(Ljava/lang/String;IJLjava/lang/Throwable;[I)V");
    jstring name = jni.env()->NewStringUTF("run");
    method.invoke(jni.env(), name, 42, static_cast<jlong>(1) << 40, nullptr, nullptr);

    auto calls = jni.callsOf("exceptionGenerated");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text,
              "CallStaticVoidMethodV "
              "quv/agent/ExceptionGeneratedReceiver.exceptionGenerated(\"run\", 42, "
              "1099511627776, null, null)");
}

// One lookup outcome at one verbosity. The output is the exact text expected on stdout, and name
// also becomes the suffix of the generated test, so it may hold only letters and digits.
struct BindCase {
    const char* name;
    int verbose;
    bool classMissing;
    bool methodMissing;
    const char* output;
};
// GoogleTest finds this overload through the argument's type and prints the case name instead of
// the struct's raw bytes.
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class StaticVoidMethodBindTest : public testing::TestWithParam<BindCase> {};

TEST_P(StaticVoidMethodBindTest, ReportsWhatItCannotFindAndLeavesNoExceptionPending) {
    const BindCase& c = GetParam();
    TestSettings settings;
    startSettings().propVerbose = c.verbose;
    fakejni::FakeJni jni;
    if (c.classMissing) jni.addMissingClass(kClass);
    if (c.methodMissing) jni.addMissingMethod(kClass, "setTraced", "(I)V");

    CaptureStdout();
    StaticVoidMethod setTraced(jni.env(), kClass, "setTraced", "(I)V");
    EXPECT_EQ(GetCapturedStdout(), c.output);

    EXPECT_FALSE(jni.exceptionPending());
    EXPECT_EQ(setTraced.clazz == nullptr, c.classMissing);
    EXPECT_EQ(setTraced.methodId == nullptr, c.classMissing || c.methodMissing);
    if (c.classMissing) {
        EXPECT_THAT(jni.trace({"GetStaticMethodID"}), IsEmpty());
    }

    setTraced.invoke(jni.env(), 5);
    bool bound = !c.classMissing && !c.methodMissing;
    EXPECT_EQ(jni.callsOf("setTraced").size(), bound ? 1u : 0u);
    EXPECT_EQ(jni.misuses(), 0);
}

// The loading line appears at levels 2 and 3 but not at 0 or 1. A failed lookup is reported even
// at level 0, where it would otherwise go unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaticVoidMethodBindTest,
    testing::Values(
        BindCase{"FoundSilent", 0, false, false, ""}, BindCase{"FoundLevel1", 1, false, false, ""},
        BindCase{"FoundLevel2", 2, false, false, "Loading (jni) quv/agent/TracedMethods\n"},
        BindCase{"NoClassLevel0", 0, true, false, "Could not load quv/agent/TracedMethods!\n"},
        BindCase{"NoClassLevel2", 2, true, false,
                 "Loading (jni) quv/agent/TracedMethods\n"
                 "Could not load quv/agent/TracedMethods!\n"},
        BindCase{"NoMethodLevel0", 0, false, true, "Could not find method setTraced (I)V!\n"},
        BindCase{"NoMethodLevel3", 3, false, true,
                 "Loading (jni) quv/agent/TracedMethods\n"
                 "Could not find method setTraced (I)V!\n"}),
    [](const testing::TestParamInfo<BindCase>& p) { return std::string(p.param.name); });

TEST(StaticVoidMethodTest, LeavesAnExceptionTheMethodThrowsToTheCaller) {
    TestSettings settings;
    startSettings().propVerbose = 0;
    fakejni::FakeJni jni;
    jni.onCall = [&](const fakejni::Call&) { jni.throwNew("java/lang/IllegalStateException"); };
    StaticVoidMethod ready(jni.env(), "quv/agent/AgentReady", "nativeAgentLoaded", "()V");
    ready.invoke(jni.env());
    EXPECT_TRUE(jni.exceptionPending());
    EXPECT_THAT(jni.trace({"ExceptionCheck", "ExceptionOccurred", "ExceptionClear"}), IsEmpty());
}

}  // namespace

namespace {

TEST(TakePendingExceptionTest, TakesTheThreadsExceptionOffOrGivesNull) {
    fakejni::FakeJni jni;
    EXPECT_EQ(takePendingException(jni.env()), nullptr);

    jni.throwNew("java/lang/OutOfMemoryError");
    jthrowable taken = takePendingException(jni.env());
    // The exception has to be cleared before the reference is used, because nameOf and most JNI
    // calls are meant for a thread with nothing pending.
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(jni.nameOf(taken), "java/lang/OutOfMemoryError");
    EXPECT_FALSE(jni.exceptionPending());
    // Looking at it is allowed now; put back, it is the same exception.
    EXPECT_EQ(jni.env()->Throw(taken), JNI_OK);
    EXPECT_EQ(jni.nameOf(takePendingException(jni.env())), "java/lang/OutOfMemoryError");
    EXPECT_EQ(jni.misuses(), 0);
}

}  // namespace
