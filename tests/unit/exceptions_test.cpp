// Exception capture: the callback's gates, the lazy lookup, what reaches the
// receiver and the fatal paths, against a recording fake JNI table and the
// fake JVMTI environment.
#include "java/exceptions.h"

#include <gtest/gtest.h>
#include <jvmti.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "fake_jvmti.h"
#include "java/jniutils.h"
#include "settings_guard.h"

namespace {

const char* const kReceiverClass = "quv/agent/ExceptionGeneratedReceiver";
const char* const kReceiverSig =
    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;ILjava/lang/Throwable;)V";

// A method the fake JVMTI can describe; jmethodIDs point at these.
struct FakeMethod {
    std::string className;  // internal form, e.g. acc/Thrower
    std::string name;
    std::string sig;
};

jmethodID idOf(const FakeMethod& m) {
    return reinterpret_cast<jmethodID>(const_cast<FakeMethod*>(&m));
}
const FakeMethod& methodOf(jmethodID id) { return *reinterpret_cast<const FakeMethod*>(id); }

struct Report {
    std::string name, sig, classSig;
    int bci;
    jobject exception;
};

// Records every JNI call the code under test makes. Classes, method ids and
// strings are addresses of interned values, so they compare like the VM's.
class FakeJni {
  public:
    FakeJni() {
        table.FindClass = &findClass;
        table.NewGlobalRef = &newGlobalRef;
        table.DeleteLocalRef = &deleteLocalRef;
        table.GetMethodID = &getMethodID;
        table.GetStaticMethodID = &getStaticMethodID;
        table.ExceptionClear = &exceptionClear;
        table.ExceptionOccurred = &exceptionOccurred;
        table.ExceptionCheck = &exceptionCheck;
        table.ExceptionDescribe = &exceptionDescribe;
        table.FatalError = &fatalError;
        table.NewStringUTF = &newStringUTF;
        table.CallStaticVoidMethodV = &callStaticVoidV;
        env_.functions = &table;
        self = this;
    }
    ~FakeJni() { self = nullptr; }

    JNIEnv* env() { return &env_; }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    int count(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& c : calls_) n += c == call;
        return n;
    }
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    jclass classFor(const std::string& name) {
        return reinterpret_cast<jclass>(const_cast<std::string*>(intern(name)));
    }
    jmethodID methodFor(const std::string& cls, const std::string& name, const std::string& sig) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = methods_.emplace(cls + "." + name + sig, FakeMethod{cls, name, sig}).first;
        return idOf(it->second);
    }

    JNINativeInterface_ table{};
    std::set<std::string> missingClasses;
    std::set<std::string> missingMethods;  // "name sig"
    bool failNewString = false;
    bool pending = false;
    // Run inside FindClass (the lookup of the named class) and inside the
    // receiver call, on the calling thread: where the VM would raise events.
    std::function<void(const std::string&)> onFindClass;
    std::function<void()> onReceive;
    int findClassDelayMs = 0;

  private:
    static FakeJni* self;

    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    const std::string* intern(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        return &*strings_.insert(s).first;
    }
    std::string classNameOf(jclass c) { return *reinterpret_cast<const std::string*>(c); }

    jmethodID methodId(const char* what, jclass c, const char* n, const char* s) {
        std::string cls = classNameOf(c);
        record(std::string(what) + " " + cls + " " + n + " " + s);
        if (missingMethods.count(std::string(n) + " " + s) != 0) {
            pending = true;  // NoSuchMethodError
            return nullptr;
        }
        return methodFor(cls, n, s);
    }

    // The table's slots: JNICALL functions (stdcall on 32-bit Windows).
    static jobject JNICALL newGlobalRef(JNIEnv*, jobject o) { return o; }
    static void JNICALL deleteLocalRef(JNIEnv*, jobject o) {
        self->record("DeleteLocalRef " + self->classNameOf(static_cast<jclass>(o)));
    }
    static jmethodID JNICALL getMethodID(JNIEnv*, jclass c, const char* n, const char* s) {
        return self->methodId("GetMethodID", c, n, s);
    }
    static jmethodID JNICALL getStaticMethodID(JNIEnv*, jclass c, const char* n, const char* s) {
        return self->methodId("GetStaticMethodID", c, n, s);
    }
    static void JNICALL exceptionClear(JNIEnv*) {
        self->record("ExceptionClear");
        self->pending = false;
    }
    static jthrowable JNICALL exceptionOccurred(JNIEnv*) {
        return self->pending ? reinterpret_cast<jthrowable>(&self->pendingThrowable) : nullptr;
    }
    static jboolean JNICALL exceptionCheck(JNIEnv*) { return self->pending ? 1 : 0; }
    static void JNICALL exceptionDescribe(JNIEnv*) {
        fputs("ExceptionDescribe\n", stderr);
        self->record("ExceptionDescribe");
    }
    static void JNICALL fatalError(JNIEnv*, const char* msg) {
        fprintf(stderr, "FatalError: %s", msg);
        fflush(stderr);
        _exit(255);
    }
    static jstring JNICALL newStringUTF(JNIEnv*, const char* utf) {
        self->record(std::string("NewStringUTF ") + utf);
        if (self->failNewString) {
            self->pending = true;
            return nullptr;
        }
        return reinterpret_cast<jstring>(const_cast<std::string*>(self->intern(utf)));
    }

    static jclass JNICALL findClass(JNIEnv*, const char* name) {
        self->record(std::string("FindClass ") + name);
        if (self->findClassDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(self->findClassDelayMs));
        }
        if (self->onFindClass) self->onFindClass(name);
        if (self->missingClasses.count(name) != 0) {
            self->pending = true;  // NoClassDefFoundError
            return nullptr;
        }
        return self->classFor(name);
    }

    static void JNICALL callStaticVoidV(JNIEnv*, jclass c, jmethodID id, va_list args) {
        const FakeMethod& m = methodOf(id);
        self->record("CallStaticVoidMethodV " + self->classNameOf(c) + " " + m.name);
        Report r;
        r.name = *reinterpret_cast<const std::string*>(va_arg(args, jstring));
        r.sig = *reinterpret_cast<const std::string*>(va_arg(args, jstring));
        r.classSig = *reinterpret_cast<const std::string*>(va_arg(args, jstring));
        r.bci = va_arg(args, jint);
        r.exception = va_arg(args, jobject);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->reports_.push_back(r);
        }
        if (self->onReceive) self->onReceive();
    }

    JNIEnv env_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<Report> reports_;
    std::set<std::string> strings_;
    std::map<std::string, FakeMethod> methods_;
    int pendingThrowable = 0;
};
FakeJni* FakeJni::self = nullptr;

// The JVMTI queries the callback makes, each able to fail on demand.
enum class Fail { None, MethodName, DeclaringClass, ClassSignature, JLocationFormat };
struct JvmtiScript {
    Fail fail = Fail::None;
    jvmtiJlocationFormat format = JVMTI_JLOCATION_JVMBCI;
    FakeJni* jni = nullptr;
    int methodNameCalls = 0;
};
JvmtiScript* script = nullptr;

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
    ++script->methodNameCalls;
    if (script->fail == Fail::MethodName) return JVMTI_ERROR_INTERNAL;
    EXPECT_EQ(generic, nullptr);
    allocCopy(env, methodOf(id).name, name);
    allocCopy(env, methodOf(id).sig, sig);
    return JVMTI_ERROR_NONE;
}
jvmtiError JNICALL fakeGetMethodDeclaringClass(jvmtiEnv*, jmethodID id, jclass* cls) {
    if (script->fail == Fail::DeclaringClass) return JVMTI_ERROR_WRONG_PHASE;
    *cls = script->jni->classFor(methodOf(id).className);
    return JVMTI_ERROR_NONE;
}
jvmtiError JNICALL fakeGetClassSignature(jvmtiEnv* env, jclass cls, char** sig, char** generic) {
    if (script->fail == Fail::ClassSignature) return JVMTI_ERROR_OUT_OF_MEMORY;
    EXPECT_EQ(generic, nullptr);
    return allocCopy(env, "L" + *reinterpret_cast<const std::string*>(cls) + ";", sig);
}
jvmtiError JNICALL fakeGetJLocationFormat(jvmtiEnv*, jvmtiJlocationFormat* fmt) {
    if (script->fail == Fail::JLocationFormat) return JVMTI_ERROR_INTERNAL;
    *fmt = script->format;
    return JVMTI_ERROR_NONE;
}

class ExceptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        savedStarted_ = VM_STARTED.load();
        resetExceptionCaptureForTests();
        isInExceptionCb.reset();
        VM_STARTED = 1;
        cfgCaptureExceptions = 1;
        cfgObfuscation = 0;
        propVerbose = 0;
        jvmti_.table.GetMethodName = &fakeGetMethodName;
        jvmti_.table.GetMethodDeclaringClass = &fakeGetMethodDeclaringClass;
        jvmti_.table.GetClassSignature = &fakeGetClassSignature;
        jvmti_.table.GetJLocationFormat = &fakeGetJLocationFormat;
        script_.jni = &jni_;
        script = &script_;
        thrower_ = FakeMethod{"acc/Thrower", "work", "(I)V"};
    }
    void TearDown() override {
        resetExceptionCaptureForTests();
        isInExceptionCb.reset();
        VM_STARTED = savedStarted_;
        script = nullptr;
        EXPECT_EQ(jvmti_.outstanding(), 0u) << "JVMTI memory not given back";
    }

    void raise(jmethodID method, jlocation location = 7) {
        cbException(jvmti_.env(), jni_.env(), nullptr, method, location, exception(), nullptr, 0);
    }
    void raise() { raise(idOf(thrower_)); }
    jobject exception() { return reinterpret_cast<jobject>(&exceptionObject_); }
    // The first event binds the receiver; later ones see only their own work.
    void bind() {
        raise();
        ASSERT_NE(ExceptionGeneratedReceiver_exceptionGenerated, nullptr);
    }
    std::string captured(const std::function<void()>& body) {
        testing::internal::CaptureStdout();
        body();
        return testing::internal::GetCapturedStdout();
    }

    SettingsGuard settings_;
    FakeJvmti jvmti_;
    FakeJni jni_;
    JvmtiScript script_;
    FakeMethod thrower_;
    int exceptionObject_ = 0;
    int32_t savedStarted_ = 0;
};

TEST_F(ExceptionsTest, GatesBeforeTheLookupDropEventsWithoutAnyCall) {
    struct Case {
        int capture, started, initializing;
    } cases[] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 0}, {1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capture " << c.capture << " started " << c.started
                                        << " initializing " << c.initializing);
        cfgCaptureExceptions = c.capture;
        VM_STARTED = c.started;
        isInitializingExceptionMethods = c.initializing;
        propVerbose = 3;
        std::string out = captured([&] { raise(); });
        isInitializingExceptionMethods = 0;
        EXPECT_EQ(out, "");
        EXPECT_TRUE(jni_.calls().empty());
        EXPECT_EQ(script_.methodNameCalls, 0);
        EXPECT_EQ(ExceptionGeneratedReceiver_exceptionGenerated, nullptr);
        ASSERT_NE(isInExceptionCb.get(), nullptr)
            << "the thread's flag exists from the first event";
        EXPECT_FALSE(*isInExceptionCb);
    }
}

TEST_F(ExceptionsTest, FirstEventLooksUpReceiverAndIgnoredMethodsThenReports) {
    propVerbose = 2;
    std::string out = captured([&] { raise(); });
    EXPECT_EQ(out,
              "Loading (jni) quv/agent/ExceptionGeneratedReceiver\n"
              "Loading (jni-ignore) java/lang/ClassLoader\n"
              "Loading (jni-ignore) java/net/URLClassLoader$1\n"
              "Loading (jni-ignore) java/net/URLClassLoader\n"
              "Exception generated: work, (I)V, Lacc/Thrower;, 7\n");
    std::vector<std::string> expected = {
        "FindClass quv/agent/ExceptionGeneratedReceiver",
        std::string("GetStaticMethodID quv/agent/ExceptionGeneratedReceiver exceptionGenerated ") +
            kReceiverSig,
        "FindClass java/lang/ClassLoader",
        "GetMethodID java/lang/ClassLoader findBootstrapClass "
        "(Ljava/lang/String;)Ljava/lang/Class;",
        "DeleteLocalRef java/lang/ClassLoader",
        "FindClass java/net/URLClassLoader$1",
        "GetMethodID java/net/URLClassLoader$1 run ()Ljava/lang/Object;",
        "DeleteLocalRef java/net/URLClassLoader$1",
        "FindClass java/net/URLClassLoader",
        "GetMethodID java/net/URLClassLoader findClass (Ljava/lang/String;)Ljava/lang/Class;",
        "DeleteLocalRef java/net/URLClassLoader",
        // Strings made class signature first, method name last.
        "NewStringUTF Lacc/Thrower;",
        "NewStringUTF (I)V",
        "NewStringUTF work",
        "CallStaticVoidMethodV quv/agent/ExceptionGeneratedReceiver exceptionGenerated",
    };
    EXPECT_EQ(jni_.calls(), expected);
    EXPECT_EQ(ignoredExceptionMethods[0],
              jni_.methodFor("java/lang/ClassLoader", "findBootstrapClass",
                             "(Ljava/lang/String;)Ljava/lang/Class;"));
    EXPECT_EQ(ignoredExceptionMethods[1],
              jni_.methodFor("java/net/URLClassLoader$1", "run", "()Ljava/lang/Object;"));
    EXPECT_EQ(ignoredExceptionMethods[2], jni_.methodFor("java/net/URLClassLoader", "findClass",
                                                         "(Ljava/lang/String;)Ljava/lang/Class;"));

    ASSERT_EQ(jni_.reports().size(), 1u);
    Report r = jni_.reports()[0];
    EXPECT_EQ(r.name, "work");
    EXPECT_EQ(r.sig, "(I)V");
    EXPECT_EQ(r.classSig, "Lacc/Thrower;");
    EXPECT_EQ(r.bci, 7);
    EXPECT_EQ(r.exception, exception());
    EXPECT_FALSE(*isInExceptionCb);

    // Later events look nothing up again.
    raise();
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), 1);
    EXPECT_EQ(jni_.reports().size(), 2u);
}

TEST_F(ExceptionsTest, ObfuscatedBuildBindsTheRenamedReceiver) {
    cfgObfuscation = 1;
    raise();
    EXPECT_EQ(jni_.count("FindClass quv/agentX/ExceptionGeneratedReceiver"), 1);
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), 0);
    ASSERT_EQ(jni_.reports().size(), 1u);
}

TEST_F(ExceptionsTest, FailedLookupsAreReportedClearedAndLeaveSlotsEmpty) {
    jni_.missingClasses = {"java/net/URLClassLoader$1"};
    jni_.missingMethods = {"findBootstrapClass (Ljava/lang/String;)Ljava/lang/Class;"};
    // The VM raises an exception event for each failing lookup, on this
    // thread, while the lookup runs: those are dropped.
    jni_.onFindClass = [&](const std::string& name) {
        if (jni_.missingClasses.count(name) != 0) raise();
    };
    std::string out = captured([&] { raise(); });
    EXPECT_EQ(out,
              "Could not find java/lang/ClassLoader.findBootstrapClass"
              "(Ljava/lang/String;)Ljava/lang/Class;\n"
              "Could not load java/net/URLClassLoader$1\n");
    EXPECT_EQ(ignoredExceptionMethods[0], nullptr);
    EXPECT_EQ(ignoredExceptionMethods[1], nullptr);
    EXPECT_NE(ignoredExceptionMethods[2], nullptr);
    EXPECT_EQ(jni_.count("ExceptionClear"), 2);
    EXPECT_EQ(jni_.count("DeleteLocalRef java/lang/ClassLoader"), 1);
    EXPECT_EQ(jni_.count("DeleteLocalRef java/net/URLClassLoader$1"), 0);
    EXPECT_FALSE(jni_.pending);
    EXPECT_EQ(jni_.reports().size(), 1u) << "only the event that started the lookup";
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), 1);
}

TEST_F(ExceptionsTest, MissingReceiverIsLookedUpOnceAndEventsGoOnWithoutReports) {
    jni_.missingClasses = {kReceiverClass};
    propVerbose = 1;
    std::string out = captured([&] {
        raise();
        raise();
    });
    EXPECT_EQ(out,
              "Could not load quv/agent/ExceptionGeneratedReceiver!\n"
              "Exception generated: work, (I)V, Lacc/Thrower;, 7\n"
              "Exception generated: work, (I)V, Lacc/Thrower;, 7\n");
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), 1);
    EXPECT_TRUE(jni_.reports().empty());
    EXPECT_NE(ExceptionGeneratedReceiver_exceptionGenerated, nullptr);
    EXPECT_NE(ignoredExceptionMethods[2], nullptr) << "the ignored methods are still bound";
}

TEST_F(ExceptionsTest, VerbosityLinesPerEvent) {
    bind();
    FakeMethod ignored{"java/net/URLClassLoader", "findClass",
                       "(Ljava/lang/String;)Ljava/lang/Class;"};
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
        propVerbose = c.verbose;
        size_t before = jni_.reports().size();
        EXPECT_EQ(captured([&] { raise(c.ignoredMethod ? ignoredId : idOf(thrower_)); }), c.out);
        EXPECT_EQ(jni_.reports().size(), before + (c.ignoredMethod ? 0 : 1));
    }
    EXPECT_EQ(script_.methodNameCalls, 5) << "ignored methods are not even described";
}

TEST_F(ExceptionsTest, EveryIgnoredSlotSuppressesItsMethod) {
    bind();
    for (int slot = 0; slot < 3; ++slot) {
        SCOPED_TRACE(slot);
        raise(ignoredExceptionMethods[slot]);
    }
    EXPECT_EQ(jni_.reports().size(), 1u);
}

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
        raise(idOf(thrower_), c.location);
        EXPECT_EQ(jni_.reports().back().bci, c.bci);
    }
}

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
    propVerbose = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        script_.fail = c.fail;
        size_t callsBefore = jni_.calls().size();
        EXPECT_EQ(captured([&] { raise(); }), c.out);
        EXPECT_EQ(jni_.calls().size(), callsBefore) << "no string made, no receiver call";
        EXPECT_EQ(jvmti_.outstanding(), 0u);
        EXPECT_FALSE(*isInExceptionCb);
    }
    // The thread is not left marked: the next event is reported.
    script_.fail = Fail::None;
    propVerbose = 0;
    raise();
    EXPECT_EQ(jni_.reports().size(), 2u);
}

TEST_F(ExceptionsTest, IgnoredMethodInsideTheReceiverIsNotRecursion) {
    bind();
    jmethodID loaderMethod = ignoredExceptionMethods[2];
    int nested = 0;
    jni_.onReceive = [&] {
        if (nested++ == 0) raise(loaderMethod);
    };
    raise();
    EXPECT_EQ(jni_.reports().size(), 2u);
    EXPECT_EQ(nested, 1);
    EXPECT_FALSE(*isInExceptionCb);
}

TEST_F(ExceptionsTest, ExceptionInsideTheReceiverEndsTheVm) {
    bind();
    jni_.onReceive = [&] { raise(); };
    EXPECT_EXIT(raise(), ::testing::ExitedWithCode(255),
                "^FatalError: Recursive exeception event - probable cause is that the connection "
                "to the QUV database has been lost\\. Exiting\\.\n$");
}

TEST_F(ExceptionsTest, PendingExceptionAfterTheReportEndsTheVm) {
    bind();
    struct Case {
        const char* what;
        std::function<void()> arrange;
    } cases[] = {
        {"receiver throws", [&] { jni_.onReceive = [&] { jni_.pending = true; }; }},
        {"string allocation fails", [&] { jni_.failNewString = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // Returning from the callback would exit with 0.
        EXPECT_EXIT(
            {
                raise();
                _exit(0);
            },
            ::testing::ExitedWithCode(255),
            "^ExceptionDescribe\nFatalError: Exception detected while processing exeception "
            "event\\. Exiting\\.\n$");
        jni_.onReceive = nullptr;
        jni_.failNewString = false;
    }
}

TEST_F(ExceptionsTest, EventsFromOtherThreadsDuringTheLookupAreDropped) {
    bool launched = false;
    jni_.onFindClass = [&](const std::string&) {
        if (launched) return;
        launched = true;
        std::thread other([&] { raise(); });
        other.join();
    };
    raise();
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), 1);
    EXPECT_EQ(jni_.reports().size(), 1u) << "the other thread's event was dropped";
    std::thread after([&] { raise(); });
    after.join();
    EXPECT_EQ(jni_.reports().size(), 2u) << "once bound, every thread reports";
}

TEST_F(ExceptionsTest, TwoThreadsArrivingTogetherLookUpOnce) {
    // Many short rounds, each started by spinning threads: both must get
    // past the first gates before either has begun the lookup.
    constexpr int kRounds = 3000;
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
        resetExceptionCaptureForTests();
        round.store(r);
        while (done.load() < 2 * (r + 1)) std::this_thread::yield();
    }
    a.join();
    b.join();
    EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), kRounds);
    EXPECT_EQ(jni_.count("FindClass java/net/URLClassLoader"), kRounds);
}

}  // namespace
