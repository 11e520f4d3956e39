// Exception capture: the callback's gates, the lookup (at VM start or by the
// first event), what reaches the receiver and the fatal paths, against the
// recording fake JNI table and the fake JVMTI environment.
#include "java/exceptions.h"

#include <gtest/gtest.h>
#include <jvmti.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "fake_jni.h"
#include "fake_jvmti.h"
#include "java/jniutils.h"
#include "java/registry.h"
#include "test_settings.h"

namespace {

const char* const kReceiverClass = "quv/agent/ExceptionGeneratedReceiver";
// Five arguments: method name, method signature, class signature, bytecode index and the thrown
// object. reports() reads them back by position, so a change of order here has to be made there
// too.
const char* const kReceiverSig =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;ILjava/lang/Throwable;)V";

// What one receiver call was given.
struct Report {
    std::string name, sig, classSig;
    int bci;
    jobject exception;
};

// The JVMTI queries the callback makes, each able to fail on demand.
enum class Fail { None, MethodName, DeclaringClass, ClassSignature, JLocationFormat };
// What the JVMTI fakes below answer. A test changes fail, format or jvmtiVersion between events,
// and the next event sees the new value; the counter lets a test prove that a method was not even
// asked about.
struct JvmtiScript {
    Fail fail = Fail::None;
    jvmtiJlocationFormat format = JVMTI_JLOCATION_JVMBCI;
    fakejni::FakeJni* jni = nullptr;
    std::atomic<int> methodNameCalls{0};
    jint jvmtiVersion = 0x30110000;  // JDK 17; 0: GetVersionNumber fails
};
// The JVMTI table holds plain function pointers that receive no test object, so the fakes reach
// the current fixture through this pointer. SetUp sets it before the first event and TearDown
// clears it.
JvmtiScript* script = nullptr;

// Hands out a string the way JVMTI does: in memory from the environment's own Allocate, which the
// receiver of the string has to give back. TearDown checks the balance through outstanding(). The
// size has one byte more for the terminating zero; if Allocate fails, out is left as it was.
jvmtiError JNICALL allocCopy(jvmtiEnv* env, const std::string& s, char** out) {
    unsigned char* mem = nullptr;
    jvmtiError err = env->Allocate(static_cast<jlong>(s.size() + 1), &mem);
    if (err != JVMTI_ERROR_NONE) return err;
    memcpy(mem, s.c_str(), s.size() + 1);
    *out = reinterpret_cast<char*>(mem);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetMethodName(jvmtiEnv* env, jmethodID id, char** name, char** sig,
                                     char** generic) {
    // Counted before the failure check, so a query that is made to fail counts as well.
    ++script->methodNameCalls;
    if (script->fail == Fail::MethodName) return JVMTI_ERROR_INTERNAL;
    // The callback has to pass null for the generic signature: this fake does not fill it in, so a
    // caller that asked for it would read an unset pointer.
    EXPECT_EQ(generic, nullptr);
    const fakejni::Method method = script->jni->methodOf(id);
    allocCopy(env, method.name, name);
    allocCopy(env, method.signature, sig);
    return JVMTI_ERROR_NONE;
}
// Derives the class from the method id, so a test that raises in another method gets the matching
// class without further setup.
jvmtiError JNICALL fakeGetMethodDeclaringClass(jvmtiEnv*, jmethodID id, jclass* cls) {
    if (script->fail == Fail::DeclaringClass) return JVMTI_ERROR_WRONG_PHASE;
    *cls = script->jni->classRef(script->jni->methodOf(id).className);
    return JVMTI_ERROR_NONE;
}
jvmtiError JNICALL fakeGetClassSignature(jvmtiEnv* env, jclass cls, char** sig, char** generic) {
    if (script->fail == Fail::ClassSignature) return JVMTI_ERROR_OUT_OF_MEMORY;
    EXPECT_EQ(generic, nullptr);
    // Turns the internal name into a type signature: acc/Thrower becomes Lacc/Thrower; with the
    // semicolon, which is the form the reports and the printed lines show.
    return allocCopy(env, "L" + script->jni->nameOf(cls) + ";", sig);
}
jvmtiError JNICALL fakeGetVersionNumber(jvmtiEnv*, jint* version) {
    if (script->jvmtiVersion == 0) return JVMTI_ERROR_INTERNAL;
    *version = script->jvmtiVersion;
    return JVMTI_ERROR_NONE;
}
jvmtiError JNICALL fakeGetJLocationFormat(jvmtiEnv*, jvmtiJlocationFormat* fmt) {
    if (script->fail == Fail::JLocationFormat) return JVMTI_ERROR_INTERNAL;
    *fmt = script->format;
    return JVMTI_ERROR_NONE;
}

// Splits at newlines and leaves them out. Text after the last newline is dropped: "a\nb\nc" gives
// a and b.
std::vector<std::string> jvmLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    return lines;
}

// Drives the callback as the VM would: raise() calls cbException, the scripted JVMTI fakes
// describe the method, and jni_ records the JNI calls that reports() and calls() read back. The
// state of the capture itself is global and outlives a test, which is why both SetUp and TearDown
// reset it.
class ExceptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // In this style the death tests run their statement in a freshly started process, which
        // executes the test again from its beginning up to that statement. What a test does before
        // EXPECT_EXIT therefore happens in the child as well.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The flag is global to the test program; TearDown puts the old value back for tests
        // outside this fixture.
        savedStarted_ = VM_STARTED.load();
        resetExceptionCaptureForTests();
        isInExceptionCb = false;
        VM_STARTED = 1;
        startSettings().cfgCaptureExceptions = 1;
        startSettings().cfgObfuscation = 0;
        startSettings().propVerbose = 0;
        // Replaces the five queries these tests script; the other table entries stay as FakeJvmti
        // set them up.
        jvmti_.table.GetMethodName = &fakeGetMethodName;
        jvmti_.table.GetMethodDeclaringClass = &fakeGetMethodDeclaringClass;
        jvmti_.table.GetClassSignature = &fakeGetClassSignature;
        jvmti_.table.GetJLocationFormat = &fakeGetJLocationFormat;
        jvmti_.table.GetVersionNumber = &fakeGetVersionNumber;
        // As on JDK 9 and later.
        jni_.addStaticMethod("java/lang/ClassLoader", "findBootstrapClass",
                             "(Ljava/lang/String;)Ljava/lang/Class;");
        // The VM's FatalError ends the process; the death tests expect this
        // status.
        jni_.fatalErrorExitStatus = 255;
        script_.jni = &jni_;
        script = &script_;
        // The defaults of raise(): work(I)V of acc/Thrower, which is not one of the ignored
        // methods, so an event there is reported once the receiver is bound.
        thrower_ = jni_.methodId("acc/Thrower", "work", "(I)V");
        exception_ = jni_.newThrowable("java/lang/IllegalArgumentException");
    }
    void TearDown() override {
        resetExceptionCaptureForTests();
        isInExceptionCb = false;
        VM_STARTED = savedStarted_;
        script = nullptr;
        // Each string from allocCopy must have been given back by now, including those fetched
        // before a later query failed.
        EXPECT_EQ(jvmti_.outstanding(), 0u) << "JVMTI memory not given back";
        EXPECT_EQ(jni_.misuses(), 0) << "a JNI call made with an exception pending";
    }

    // The default location 7 is the 7 at the end of the expected "Exception generated" lines.
    void raise(jmethodID method, jlocation location = 7) { raise(method, location, exception()); }
    void raise(jmethodID method, jlocation location, jobject thrown) {
        // Thread, catching method and catch location are left empty, so a test sees just what the
        // callback makes of the throwing method, the location and the thrown object.
        cbException(jvmti_.env(), jni_.env(), nullptr, method, location, thrown, nullptr, 0);
    }
    // A StackOverflowError or OutOfMemoryError as the event's exception.
    void raiseError(const std::string& errorClass) {
        raise(thrower_, 7, jni_.newThrowable(errorClass));
    }
    void raise() { raise(thrower_); }
    jobject exception() { return exception_; }
    // The first event binds the receiver; later ones see only their own work.
    void bind() {
        // This event is itself reported, so in a test that calls bind() the count of reports
        // starts at 1, not 0.
        raise();
        ASSERT_NE(ExceptionGeneratedReceiver_exceptionGenerated, nullptr);
    }
    // The calls these tests follow: lookups, what is made, raised, cleared
    // and let go; not the exception queries, IsInstanceOf and NewGlobalRef.
    std::vector<std::string> calls() const {
        return jni_.trace({"FindClass", "GetMethodID", "GetStaticMethodID", "NewStringUTF",
                           "CallStaticVoidMethodV", "Throw", "ExceptionClear", "ExceptionDescribe",
                           "DeleteLocalRef", "DeleteGlobalRef"});
    }
    // The receiver calls, in order.
    std::vector<Report> reports() const {
        // Rebuilt from the recorded calls each time and grows over the whole test, across resets
        // of the capture too. Tests therefore compare with a count taken before, unless they start
        // from a known one.
        std::vector<Report> out;
        for (const fakejni::Call& call : jni_.callsOf("exceptionGenerated")) {
            Report r;
            r.name = jni_.nameOf(call.args.at(0).object);
            r.sig = jni_.nameOf(call.args.at(1).object);
            r.classSig = jni_.nameOf(call.args.at(2).object);
            r.bci = static_cast<int>(call.args.at(3).integer);
            r.exception = call.args.at(4).object;
            out.push_back(r);
        }
        return out;
    }
    // Catches standard output, where the agent's messages go. The text of a fatal error is matched
    // by the death tests on standard error instead. Captures cannot be nested, so body must not
    // call captured() again.
    std::string captured(const std::function<void()>& body) {
        testing::internal::CaptureStdout();
        body();
        return testing::internal::GetCapturedStdout();
    }

    TestSettings settings_;
    FakeJvmti jvmti_;
    fakejni::FakeJni jni_;
    JvmtiScript script_;
    jmethodID thrower_ = nullptr;
    jobject exception_ = nullptr;
    int32_t savedStarted_ = 0;
};

TEST_F(ExceptionsTest, GatesBeforeTheLookupDropEventsWithoutAnyCall) {
    struct Case {
        // The three gates, one at a time, and one case with two of them closed: capture switched
        // off, the VM not started, or a lookup in progress.
        int capture, started, initializing;
    } cases[] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 0}, {1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capture " << c.capture << " started " << c.started
                                        << " initializing " << c.initializing);
        startSettings().cfgCaptureExceptions = c.capture;
        VM_STARTED = c.started;
        isInitializingExceptionMethods = c.initializing;
        // At this verbosity an event that gets through prints a line before anything else is done,
        // so the empty output shows that the gates come first.
        startSettings().propVerbose = 3;
        std::string out = captured([&] { raise(); });
        // Opened again at once, so that the flag does not leak into the next case or test.
        isInitializingExceptionMethods = 0;
        EXPECT_EQ(out, "");
        EXPECT_TRUE(jni_.trace().empty());
        EXPECT_EQ(script_.methodNameCalls, 0);
        EXPECT_EQ(ExceptionGeneratedReceiver_exceptionGenerated, nullptr);
        EXPECT_FALSE(isInExceptionCb);
    }
}

TEST_F(ExceptionsTest, FirstEventBindsOnceThenReportsWhatWasThrownWhere) {
    // The "Loading" lines come at 2; at 1 the event line is printed without them.
    startSettings().propVerbose = 2;
    std::string out = captured([&] { raise(); });
    EXPECT_NE(out.find("Loading (jni) quv/agent/ExceptionGeneratedReceiver\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Exception generated: work, (I)V, Lacc/Thrower;, 7\n"), std::string::npos)
        << out;
    // Holds because SetUp registered findBootstrapClass as a static method; without that entry its
    // lookup would be reported as missing.
    EXPECT_EQ(out.find("Could not"), std::string::npos) << "this JDK has every method: " << out;
    for (jmethodID slot : ignoredExceptionMethods) EXPECT_NE(slot, nullptr);
    EXPECT_FALSE(jni_.exceptionPending());

    ASSERT_EQ(reports().size(), 1u);
    Report r = reports()[0];
    EXPECT_EQ(r.name, "work");
    EXPECT_EQ(r.sig, "(I)V");
    EXPECT_EQ(r.classSig, "Lacc/Thrower;");
    EXPECT_EQ(r.bci, 7);
    EXPECT_EQ(r.exception, exception());
    EXPECT_FALSE(isInExceptionCb);

    // Later events look nothing up again.
    const int lookups = jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver");
    // The count of the receiver alone would not notice the classes of the ignored methods being
    // looked up again, so FindClass is counted over all classes as well.
    const int classLookups = static_cast<int>(jni_.trace({"FindClass"}).size());
    raise();
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), lookups);
    EXPECT_EQ(jni_.trace({"FindClass"}).size(), static_cast<size_t>(classLookups));
    EXPECT_EQ(reports().size(), 2u);
}

// Class loading throws and catches ClassNotFoundException in these methods in
// the normal course; exceptions anywhere else are reported.
TEST_F(ExceptionsTest, ExceptionsOfTheClassLoadingMethodsAreNotReported) {
    // A method is ignored by class, name and signature together. The last four cases each miss an
    // ignored method in at least one of the three, and so have to be reported.
    struct Case {
        const char* className;
        const char* name;
        const char* sig;
        bool reported;
    } cases[] = {
        {"java/lang/ClassLoader", "findBootstrapClass", "(Ljava/lang/String;)Ljava/lang/Class;",
         false},
        {"java/net/URLClassLoader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;", false},
        {"jdk/internal/loader/BuiltinClassLoader", "loadClass",
         "(Ljava/lang/String;Z)Ljava/lang/Class;", false},
        {"jdk/internal/loader/Loader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;", false},
        // The same names elsewhere, or with another signature, are not them.
        {"java/lang/ClassLoader", "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;", true},
        {"acc/PluginLoader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;", true},
        {"java/net/URLClassLoader", "findClass", "(Ljava/lang/String;I)Ljava/lang/Class;", true},
        {"acc/Thrower", "work", "(I)V", true},
    };
    bind();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.className << "." << c.name << c.sig);
        const size_t before = reports().size();
        // The fake gives the same id for the same class, name and signature, so the ids made here
        // match those the lookup stored.
        raise(jni_.methodId(c.className, c.name, c.sig));
        ASSERT_EQ(reports().size(), before + (c.reported ? 1 : 0));
        if (c.reported) {
            EXPECT_EQ(reports().back().name, c.name);
        }
    }
}

TEST_F(ExceptionsTest, VmStartBindsBeforeTheFirstEventWhenCaptureIsOn) {
    // The setting doubles as the expected count: with 1 there is one lookup and one report, with 0
    // there is neither.
    for (int capture : {1, 0}) {
        SCOPED_TRACE(capture);
        resetExceptionCaptureForTests();
        jni_.clearCalls();
        startSettings().cfgCaptureExceptions = capture;
        // Binding happens before events are let through, so it must work while this flag is still
        // 0.
        VM_STARTED = 0;
        bindExceptionCaptureAtStart(jvmti_.env(), jni_.env());
        EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), capture);
        EXPECT_TRUE(reports().empty());
        EXPECT_FALSE(jni_.exceptionPending());

        VM_STARTED = 1;
        raise();
        // The same number as before the event: the binding at start has done the work, and the
        // first event adds no second lookup.
        EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), capture)
            << "the event finds it bound";
        EXPECT_EQ(reports().size(), static_cast<size_t>(capture));
    }
}

TEST_F(ExceptionsTest, ObfuscatedBuildBindsTheRenamedReceiver) {
    startSettings().cfgObfuscation = 1;
    // The renamed class differs in its package, quv/agentX for quv/agent. reports() still finds
    // the call because it goes by the method's name.
    raise();
    EXPECT_EQ(jni_.count("FindClass quv/agentX/ExceptionGeneratedReceiver"), 1);
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), 0);
    ASSERT_EQ(reports().size(), 1u);
}

TEST_F(ExceptionsTest, FailedLookupsAreReportedClearedAndLeaveSlotsEmpty) {
    jni_.addMissingClass("java/net/URLClassLoader$1");
    jni_.addMissingMethod("java/lang/ClassLoader", "findBootstrapClass",
                          "(Ljava/lang/String;)Ljava/lang/Class;");
    // The VM raises an exception event for each failing lookup, on this
    // thread, while the lookup runs: those are dropped.
    jni_.onFindClass = [&](const fakejni::Call& call) {
        if (call.className == "java/net/URLClassLoader$1") raise();
    };
    std::string out = captured([&] { raise(); });
    EXPECT_EQ(out,
              "Could not find java/lang/ClassLoader.findBootstrapClass"
              "(Ljava/lang/String;)Ljava/lang/Class;\n"
              "Could not load java/net/URLClassLoader$1\n");
    // Slots keep fixed places: a failed lookup leaves its own slot null and the ones after it are
    // still filled.
    EXPECT_EQ(ignoredExceptionMethods[0], nullptr);
    EXPECT_EQ(ignoredExceptionMethods[1], nullptr);
    EXPECT_NE(ignoredExceptionMethods[2], nullptr);
    // The instance and the static lookup of findBootstrapClass, the class.
    EXPECT_EQ(jni_.count("ExceptionClear"), 3);
    // One for each slot that looks up this class; each lookup gives back its local reference even
    // when the method is not found.
    EXPECT_EQ(jni_.count("DeleteLocalRef java/lang/ClassLoader"), 2);
    // A class that was not found gave no reference, so there is nothing to delete.
    EXPECT_EQ(jni_.count("DeleteLocalRef java/net/URLClassLoader$1"), 0);
    EXPECT_FALSE(jni_.exceptionPending());
    EXPECT_EQ(reports().size(), 1u) << "only the event that started the lookup";
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), 1);
}

TEST_F(ExceptionsTest, MissingReceiverIsLookedUpOnceAndEventsGoOnWithoutReports) {
    jni_.addMissingClass(kReceiverClass);
    startSettings().propVerbose = 1;
    std::string out = captured([&] {
        raise();
        raise();
    });
    EXPECT_EQ(out,
              "Could not load quv/agent/ExceptionGeneratedReceiver!\n"
              "Exception generated: work, (I)V, Lacc/Thrower;, 7\n"
              "Exception generated: work, (I)V, Lacc/Thrower;, 7\n");
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), 1);
    EXPECT_TRUE(reports().empty());
    // Set although the class is missing: a non-null pointer says that the lookup is over, not that
    // reports can be made. This is what keeps the second event from looking again.
    EXPECT_NE(ExceptionGeneratedReceiver_exceptionGenerated, nullptr);
    EXPECT_NE(ignoredExceptionMethods[2], nullptr) << "the ignored methods are still bound";
}

TEST_F(ExceptionsTest, VerbosityLinesPerEvent) {
    bind();
    // Slot 2 stands for the ignored methods here; which one it holds does not matter.
    jmethodID ignoredId = ignoredExceptionMethods[2];
    struct Case {
        int verbose;
        bool ignoredMethod;
        const char* out;
    } cases[] = {
        {0, false, ""},
        {1, false, "Exception generated: work, (I)V, Lacc/Thrower;, 7\n"},
        {2, false, "Exception generated: work, (I)V, Lacc/Thrower;, 7\n"},
        {3, false,
         "Exception detected by native agent.\n"
         "Exception generated: work, (I)V, Lacc/Thrower;, 7\n"},
        {1, true, ""},
        {3, true, "Exception detected by native agent.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "verbose " << c.verbose << " ignored " << c.ignoredMethod);
        startSettings().propVerbose = c.verbose;
        size_t before = reports().size();
        // The ignored method still prints the "detected" line at 3, because that line comes before
        // the method is compared with the slots; the description comes after.
        EXPECT_EQ(captured([&] { raise(c.ignoredMethod ? ignoredId : thrower_); }), c.out);
        EXPECT_EQ(reports().size(), before + (c.ignoredMethod ? 0 : 1));
    }
    // One call from bind() and one from each of the four cases with an ordinary method make 5; the
    // two ignored cases add none.
    EXPECT_EQ(script_.methodNameCalls, 5) << "ignored methods are not even described";
}

TEST_F(ExceptionsTest, EveryIgnoredSlotSuppressesItsMethod) {
    bind();
    for (int slot = 0; slot < kIgnoredExceptionMethodCount; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_NE(ignoredExceptionMethods[slot], nullptr);
        raise(ignoredExceptionMethods[slot]);
    }
    // The one report is that of bind(); a slot that did not suppress its method would add another.
    EXPECT_EQ(reports().size(), 1u);
}

// The location is a bytecode index only in the JVMBCI format. For the other formats the receiver
// gets -1, whatever the location: 1234 as a machine address gives -1. The value 65535 checks that
// a large index is not cut to a signed 16-bit number, which would give -1 too.
TEST_F(ExceptionsTest, BciOnlyForBytecodeLocations) {
    bind();
    struct Case {
        jvmtiJlocationFormat format;
        jlocation location;
        int bci;
    } cases[] = {
        {JVMTI_JLOCATION_JVMBCI, 0, 0},
        {JVMTI_JLOCATION_JVMBCI, 65535, 65535},
        {JVMTI_JLOCATION_MACHINEPC, 1234, -1},
        {JVMTI_JLOCATION_OTHER, 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        script_.format = c.format;
        raise(thrower_, c.location);
        EXPECT_EQ(reports().back().bci, c.bci);
    }
}

// The queries fail one after another, so each case stops the callback at a later point. When
// GetMethodDeclaringClass fails, for example, name and signature have already been allocated, and
// both must be released on the way out.
TEST_F(ExceptionsTest, FailingJvmtiQueryReportsNothingAndGivesMemoryBack) {
    bind();
    struct Case {
        Fail fail;
        const char* out;
    } cases[] = {
        {Fail::MethodName, "ERROR: JVMTI: 113(JVMTI_ERROR_INTERNAL): GetMethodName\n"},
        {Fail::DeclaringClass,
         "ERROR: JVMTI: 112(JVMTI_ERROR_WRONG_PHASE): GetMethodDeclaringClass\n"},
        {Fail::ClassSignature, "ERROR: JVMTI: 110(JVMTI_ERROR_OUT_OF_MEMORY): GetClassSignature\n"},
        {Fail::JLocationFormat, "ERROR: JVMTI: 113(JVMTI_ERROR_INTERNAL): GetJLocationFormat\n"},
    };
    startSettings().propVerbose = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        script_.fail = c.fail;
        // calls() leaves out the exception queries, so an unchanged size means that no string was
        // made, no receiver was called and no reference was deleted.
        size_t callsBefore = calls().size();
        EXPECT_EQ(captured([&] { raise(); }), c.out);
        EXPECT_EQ(calls().size(), callsBefore) << "no string made, no receiver call";
        EXPECT_EQ(jvmti_.outstanding(), 0u);
        EXPECT_FALSE(isInExceptionCb);
    }
    // The thread is not left marked: the next event is reported.
    script_.fail = Fail::None;
    startSettings().propVerbose = 0;
    raise();
    // The report from bind() and this one; the four failed events added none.
    EXPECT_EQ(reports().size(), 2u);
}

TEST_F(ExceptionsTest, IgnoredMethodInsideTheReceiverIsNotRecursion) {
    bind();
    jmethodID loaderMethod = ignoredExceptionMethods[2];
    int nested = 0;
    jni_.onCall = [&](const fakejni::Call&) {
        // Raises once, from inside the receiver call. Were that nested event reported, the
        // receiver would be called again and nested would reach 2, which the check below rules
        // out.
        if (nested++ == 0) raise(loaderMethod);
    };
    raise();
    // One from bind() and one from the outer event.
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_EQ(nested, 1);
    EXPECT_FALSE(isInExceptionCb);
}

TEST_F(ExceptionsTest, ExceptionInsideTheReceiverEndsTheVm) {
    bind();
    // Unlike an ignored method, an ordinary one that throws while the receiver runs counts as
    // recursion. The status 255 is the one SetUp gave to the fake's FatalError, and the anchored
    // pattern allows no other output on standard error.
    jni_.onCall = [&](const fakejni::Call&) { raise(); };
    EXPECT_EXIT(raise(), ::testing::ExitedWithCode(255),
                "^FatalError: Recursive exeception event - probable cause is that the connection "
                "to the QUV database has been lost\\. Exiting\\.\n$");
}

TEST_F(ExceptionsTest, PendingExceptionAfterTheReportEndsTheVm) {
    bind();
    struct Case {
        const char* thrown;
    } cases[] = {{"java/lang/IllegalStateException"}, {"java/lang/NoClassDefFoundError"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thrown);
        // Leaves the exception pending when the receiver call returns, which the callback has to
        // notice before it goes back to the program.
        jni_.onCall = [&](const fakejni::Call&) { jni_.throwNew(c.thrown); };
        // Returning from the callback would exit with 0. The exception is
        // described (the fake prints its class) before the fatal error.
        EXPECT_EXIT(
            {
                raise();
                _exit(0);
            },
            ::testing::ExitedWithCode(255),
            std::string("^fake JNI exception: ") + c.thrown +
                "\nFatalError: Exception detected while processing exeception event\\. "
                "Exiting\\.\n$");
    }
}

// A report made on a thread that is out of stack, or while the heap is full,
// fails inside: that report is dropped, what it raised cleared, and the
// program goes on as without the agent.
TEST_F(ExceptionsTest, ReportOutOfStackOrHeapIsDroppedAndTheNextOneIsMade) {
    bind();
    const std::string soe = "java/lang/StackOverflowError", oom = "java/lang/OutOfMemoryError";
    // receiverCalled tells whether the failing report gets as far as the receiver: when the
    // strings cannot be made it stops before the call, in the other cases the call is recorded
    // even though it fails.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool receiverCalled;
    } cases[] = {
        {"the strings cannot be allocated", [&] { jni_.failEvery("NewStringUTF", oom); }, false},
        {"the receiver call runs out of stack",
         [&] { jni_.onCall = [&](const fakejni::Call&) { jni_.throwNew(soe); }; }, true},
        {"the receiver call runs out of heap",
         [&] { jni_.onCall = [&](const fakejni::Call&) { jni_.throwNew(oom); }; }, true},
        // The receiver's own frames overflow: an event for that error on the
        // reporting thread, then the error comes out of the call.
        {"the receiver overflows its stack",
         [&] {
             jni_.onCall = [&](const fakejni::Call&) {
                 raiseError(soe);
                 jni_.throwNew(soe);
             };
         },
         true},
        {"the receiver catches an OutOfMemoryError",
         [&] { jni_.onCall = [&](const fakejni::Call&) { raiseError(oom); }; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays the same from case to case: the events below are raised in the child, so the
        // parent's record holds just the report from bind().
        const size_t reportsBefore = reports().size();
        c.arrange();
        // Checked in a child: on a fatal path the fake's FatalError ends the
        // process.
        EXPECT_EXIT(
            {
                raise();
                if (jni_.exceptionPending()) _exit(2);
                if (isInExceptionCb) _exit(3);
                if (reports().size() != reportsBefore + (c.receiverCalled ? 1 : 0)) _exit(4);
                jni_.onCall = nullptr;
                jni_.clearFailures();
                raise();
                if (reports().size() != reportsBefore + (c.receiverCalled ? 2 : 1)) _exit(5);
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "^$");
        // arrange() ran in the parent too, so the hooks and failures have to be undone here, not
        // just in the child.
        jni_.onCall = nullptr;
        jni_.clearFailures();
    }
}

// The first reportable exception may find the thread out of stack or the
// heap full: the lookups are made again at a later event, without a word.
TEST_F(ExceptionsTest, LookupThatFailsForLackOfStackOrHeapIsMadeAgainLater) {
    const std::string soe = "java/lang/StackOverflowError", oom = "java/lang/OutOfMemoryError";
    // Spelled as the fake records the call: function, class.method, signature. It must match
    // exactly for the failure to strike.
    const std::string receiverMethod =
        std::string("GetStaticMethodID quv/agent/ExceptionGeneratedReceiver.exceptionGenerated ") +
        kReceiverSig;
    // One failing call for each stage of the lookup: the two error classes, the receiver and its
    // method, then the classes and methods to be ignored.
    struct Case {
        std::string failingCall;
        std::string thrown;
    } cases[] = {
        {"FindClass java/lang/StackOverflowError", soe},
        {"FindClass java/lang/OutOfMemoryError", oom},
        {"FindClass quv/agent/ExceptionGeneratedReceiver", soe},
        {receiverMethod, oom},
        {"FindClass jdk/internal/loader/Loader", soe},
        {"GetMethodID java/net/URLClassLoader.findClass (Ljava/lang/String;)Ljava/lang/Class;",
         oom},
        {"GetStaticMethodID java/lang/ClassLoader.findBootstrapClass "
         "(Ljava/lang/String;)Ljava/lang/Class;",
         soe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingCall);
        resetExceptionCaptureForTests();
        // The reset clears the capture's state but not the fake's record, so each case counts from
        // what is already there.
        const size_t reportsBefore = reports().size();
        const int receiverLookups = jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver");
        jni_.clearFailures();
        jni_.failOnce(c.failingCall, c.thrown);
        EXPECT_EQ(captured([&] { raise(); }), "") << "nothing is reported missing";
        // Shows that the named call was really made. If it were not, the event would simply
        // succeed and the case would prove nothing.
        EXPECT_EQ(jni_.failuresLeft(), 0u);
        EXPECT_FALSE(jni_.exceptionPending());
        EXPECT_EQ(reports().size(), reportsBefore) << "no report before the lookup is done";

        EXPECT_EQ(captured([&] { raise(); }), "");
        EXPECT_EQ(reports().size(), reportsBefore + 1);
        ASSERT_NE(ExceptionGeneratedReceiver_exceptionGenerated, nullptr);
        // The pointer alone may be set for a receiver that was not found, so the method id is
        // checked as well.
        EXPECT_NE(ExceptionGeneratedReceiver_exceptionGenerated->methodId, nullptr);
        for (jmethodID slot : ignoredExceptionMethods) EXPECT_NE(slot, nullptr);
        // What was found before the failure is not looked up again.
        const bool receiverFailed =
            c.failingCall.find("ExceptionGeneratedReceiver") != std::string::npos;
        // Counted over both events. If the receiver's class or method failed, its class is looked
        // up in each event, giving 2. If an error class failed, the lookup had not yet reached the
        // receiver, and if an ignored method failed, the receiver was kept; both give 1.
        EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver") - receiverLookups,
                  receiverFailed ? 2 : 1);
    }
    // A receiver class found but whose method lookup ran out of heap lets go
    // of its global reference.
    EXPECT_EQ(jni_.count("DeleteGlobalRef quv/agent/ExceptionGeneratedReceiver"), 1);
}

TEST_F(ExceptionsTest, OutOfStackOrHeapEventWaitsWithTheLookup) {
    for (const char* error : {"java/lang/StackOverflowError", "java/lang/OutOfMemoryError"}) {
        SCOPED_TRACE(error);
        resetExceptionCaptureForTests();
        const size_t reportsBefore = reports().size();
        const int receiverLookups = jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver");
        // Nothing is bound yet, and this event itself says that stack or heap is short, so it
        // neither starts the lookup nor is reported. The ordinary event below does both.
        raiseError(error);
        // The receiver's class would be initialised right there.
        EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), receiverLookups);
        EXPECT_EQ(reports().size(), reportsBefore);
        raise();
        EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"),
                  receiverLookups + 1);
        EXPECT_EQ(reports().size(), reportsBefore + 1);
    }
}

// Which ignored methods a JDK lacks on purpose: said only above verbosity 1.
TEST_F(ExceptionsTest, IgnoredMethodAbsentFromThisJdkIsExpectedThere) {
    const std::string run = "java/net/URLClassLoader$1.run()Ljava/lang/Object;";
    const std::string builtin = "jdk/internal/loader/BuiltinClassLoader";
    // JVMTI keeps the major version in bits 16 to 27: 0x30190000 has 0x19, which is 25, and
    // 0x30110000 has 0x11, which is 17. The older form 0x30010200 reads as 1.2. If the version
    // cannot be had, a missing method is reported as on a JDK that should have it.
    struct Case {
        jint jvmtiVersion;  // 0: GetVersionNumber fails
        bool runMissing;    // java/net/URLClassLoader$1.run()
        const char* missingClass;
        int verbose;
        std::string out;  // without the "Loading" lines
    } cases[] = {
        {0x30190000, true, nullptr, 0, ""},
        {0x30190000, true, nullptr, 2, "Not in this JDK, as expected: " + run + "\n"},
        {0x30110000, true, nullptr, 0, "Could not find " + run + "\n"},
        {0, true, nullptr, 0, "Could not find " + run + "\n"},
        {0x30010200, false, "jdk/internal/loader/BuiltinClassLoader", 0, ""},
        {0x30010200, false, "jdk/internal/loader/BuiltinClassLoader", 2,
         "Not in this JDK, as expected: " + builtin + "\nNot in this JDK, as expected: " + builtin +
             "\n"},
        {0x300B0000, false, "jdk/internal/loader/BuiltinClassLoader", 0,
         "Could not load " + builtin + "\nCould not load " + builtin + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.jvmtiVersion << std::dec << " verbose " << c.verbose);
        resetExceptionCaptureForTests();
        script_.jvmtiVersion = c.jvmtiVersion;
        // Makes the names of the previous case findable again before this case removes its own.
        jni_.clearMissing();
        if (c.runMissing) {
            jni_.addMissingMethod("java/net/URLClassLoader$1", "run", "()Ljava/lang/Object;");
        }
        if (c.missingClass) jni_.addMissingClass(c.missingClass);
        startSettings().propVerbose = c.verbose;
        const size_t reportsBefore = reports().size();
        std::string out;
        for (const std::string& line : jvmLines(captured([&] { raise(); }))) {
            // At verbosity 2 the event and each class found print lines too; dropping them leaves
            // the lines about missing names, in their order. BuiltinClassLoader appears twice
            // because two slots are looked up in it.
            if (line.rfind("Loading (", 0) != 0 && line.rfind("Exception generated", 0) != 0) {
                out += line + "\n";
            }
        }
        EXPECT_EQ(out, c.out);
        EXPECT_FALSE(jni_.exceptionPending());
        // A missing ignored method, expected or not, does not keep the event from being reported.
        EXPECT_EQ(reports().size(), reportsBefore + 1);
    }
}

TEST_F(ExceptionsTest, EventsFromOtherThreadsDuringTheLookupAreDropped) {
    bool launched = false;
    jni_.onFindClass = [&](const fakejni::Call&) {
        // The hook runs for each FindClass. The flag is set before the thread starts, so one
        // foreign event is raised, during the first class lookup.
        if (launched) return;
        launched = true;
        std::thread other([&] { raise(); });
        // The lookup cannot go on until the other thread has finished. The callback must therefore
        // drop that event and not wait for the binding, or both threads would hang here.
        other.join();
    };
    raise();
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), 1);
    EXPECT_EQ(reports().size(), 1u) << "the other thread's event was dropped";
    std::thread after([&] { raise(); });
    after.join();
    EXPECT_EQ(reports().size(), 2u) << "once bound, every thread reports";
}

TEST_F(ExceptionsTest, TwoThreadsArrivingTogetherLookUpOnce) {
    // Many short rounds, each started by spinning threads: both must get
    // past the first gates before either has begun the lookup.
    constexpr int kRounds = 3000;
    // round lets the workers into a round, started brings them together just before the event, and
    // done tells the main thread that both are out of the callback. The last two are never reset:
    // round r ends with each at 2 * (r + 1), so 2 after the first round and 4 after the second.
    std::atomic<int> round{-1}, started{0}, done{0};
    auto worker = [&] {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load() != r) std::this_thread::yield();
            started.fetch_add(1);
            while (started.load() < 2 * (r + 1)) std::this_thread::yield();
            raise();
            done.fetch_add(1);
        }
    };
    std::thread a(worker), b(worker);
    for (int r = 0; r < kRounds; ++r) {
        // The state may be reset only while no worker is in the callback. The wait on done at the
        // end of the previous round ensures that, and the store to round comes after the reset.
        resetExceptionCaptureForTests();
        round.store(r);
        while (done.load() < 2 * (r + 1)) std::this_thread::yield();
    }
    a.join();
    b.join();
    // One lookup for each round, 3000 in all: more would mean that both threads bound in the same
    // round, fewer that neither did. The second count checks the same for the ignored methods.
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), kRounds);
    EXPECT_EQ(jni_.count("FindClass java/net/URLClassLoader"), kRounds);
}

}  // namespace
