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
        table.IsInstanceOf = &isInstanceOf;
        table.Throw = &throwAgain;
        table.DeleteGlobalRef = &deleteGlobalRef;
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

    // Throwables are their class names, interned like classes: a pending
    // StackOverflowError is classFor("java/lang/StackOverflowError").
    void raisePending(const std::string& throwableClass) {
        pending = true;
        pendingClass = throwableClass;
    }

    JNINativeInterface_ table{};
    std::set<std::string> missingClasses;
    std::set<std::string> missingMethods;  // "name sig"
    std::set<std::string> staticMethods;   // "name sig": only GetStaticMethodID finds them
    // A lookup (its recorded text, e.g. "FindClass java/lang/ClassLoader")
    // that fails once, leaving the given throwable pending.
    std::map<std::string, std::string> failOnce;
    bool failNewString = false;
    bool pending = false;
    std::string pendingClass = "java/lang/IllegalStateException";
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

    // The receiver's one method is static; other classes' methods are
    // instance methods unless listed in staticMethods.
    static bool isReceiver(const std::string& cls) {
        return cls.find("/ExceptionGeneratedReceiver") != std::string::npos;
    }

    // Consumes a scripted one-time failure of the call.
    bool failsOnce(const std::string& call) {
        auto it = failOnce.find(call);
        if (it == failOnce.end()) return false;
        raisePending(it->second);
        failOnce.erase(it);
        return true;
    }

    jmethodID methodId(const char* what, jclass c, const char* n, const char* s) {
        std::string cls = classNameOf(c);
        std::string call = std::string(what) + " " + cls + " " + n + " " + s;
        record(call);
        if (failsOnce(call)) return nullptr;
        std::string key = std::string(n) + " " + s;
        const bool isStatic = std::string(what) == "GetStaticMethodID";
        if (missingMethods.count(key) != 0 ||
            (!isReceiver(cls) && (staticMethods.count(key) != 0) != isStatic)) {
            raisePending("java/lang/NoSuchMethodError");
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
    static jint JNICALL throwAgain(JNIEnv*, jthrowable t) {
        self->record("Throw");
        self->pendingClass = self->classNameOf(reinterpret_cast<jclass>(t));
        self->pending = true;
        return 0;
    }
    static void JNICALL exceptionClear(JNIEnv*) {
        self->record("ExceptionClear");
        self->pending = false;
    }
    static jthrowable JNICALL exceptionOccurred(JNIEnv*) {
        return self->pending ? reinterpret_cast<jthrowable>(self->classFor(self->pendingClass))
                             : nullptr;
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
            self->raisePending("java/lang/OutOfMemoryError");
            return nullptr;
        }
        return reinterpret_cast<jstring>(const_cast<std::string*>(self->intern(utf)));
    }

    static jboolean JNICALL isInstanceOf(JNIEnv*, jobject object, jclass cls) {
        return static_cast<void*>(object) == static_cast<void*>(cls) ? JNI_TRUE : JNI_FALSE;
    }

    static void JNICALL deleteGlobalRef(JNIEnv*, jobject ref) {
        self->record("DeleteGlobalRef " + self->classNameOf(static_cast<jclass>(ref)));
    }

    static jclass JNICALL findClass(JNIEnv*, const char* name) {
        self->record(std::string("FindClass ") + name);
        if (self->findClassDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(self->findClassDelayMs));
        }
        if (self->onFindClass) self->onFindClass(name);
        if (self->failsOnce(std::string("FindClass ") + name)) return nullptr;
        if (self->missingClasses.count(name) != 0) {
            self->raisePending("java/lang/NoClassDefFoundError");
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
};
FakeJni* FakeJni::self = nullptr;

// The JVMTI queries the callback makes, each able to fail on demand.
enum class Fail { None, MethodName, DeclaringClass, ClassSignature, JLocationFormat };
struct JvmtiScript {
    Fail fail = Fail::None;
    jvmtiJlocationFormat format = JVMTI_JLOCATION_JVMBCI;
    FakeJni* jni = nullptr;
    std::atomic<int> methodNameCalls{0};
    const char* specVersion = "17";  // java.vm.specification.version; null: unreadable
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
jvmtiError JNICALL fakeGetSystemProperty(jvmtiEnv* env, const char* name, char** value) {
    EXPECT_STREQ(name, "java.vm.specification.version");
    if (script->specVersion == nullptr) return JVMTI_ERROR_NOT_AVAILABLE;
    return allocCopy(env, script->specVersion, value);
}
jvmtiError JNICALL fakeGetJLocationFormat(jvmtiEnv*, jvmtiJlocationFormat* fmt) {
    if (script->fail == Fail::JLocationFormat) return JVMTI_ERROR_INTERNAL;
    *fmt = script->format;
    return JVMTI_ERROR_NONE;
}

std::vector<std::string> jvmLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    return lines;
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
        jvmti_.table.GetSystemProperty = &fakeGetSystemProperty;
        // As on JDK 9 and later.
        jni_.staticMethods = {"findBootstrapClass (Ljava/lang/String;)Ljava/lang/Class;"};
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

    void raise(jmethodID method, jlocation location = 7) { raise(method, location, exception()); }
    void raise(jmethodID method, jlocation location, jobject thrown) {
        cbException(jvmti_.env(), jni_.env(), nullptr, method, location, thrown, nullptr, 0);
    }
    // A StackOverflowError or OutOfMemoryError as the event's exception.
    void raiseError(const std::string& errorClass) {
        raise(idOf(thrower_), 7, reinterpret_cast<jobject>(jni_.classFor(errorClass)));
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

// The ignored methods as the agent must look them up, in slot order.
struct IgnoredEntry {
    const char* className;
    const char* name;
    const char* sig;
};
const IgnoredEntry kIgnored[kIgnoredExceptionMethodCount] = {
    {"java/lang/ClassLoader", "findBootstrapClass", "(Ljava/lang/String;)Ljava/lang/Class;"},
    {"java/net/URLClassLoader$1", "run", "()Ljava/lang/Object;"},
    {"java/net/URLClassLoader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;"},
    {"java/lang/ClassLoader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;"},
    {"jdk/internal/loader/BuiltinClassLoader", "loadClass",
     "(Ljava/lang/String;Z)Ljava/lang/Class;"},
    {"jdk/internal/loader/BuiltinClassLoader", "findClass",
     "(Ljava/lang/String;)Ljava/lang/Class;"},
    {"jdk/internal/loader/Loader", "loadClass", "(Ljava/lang/String;Z)Ljava/lang/Class;"},
    {"jdk/internal/loader/Loader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;"},
};

TEST_F(ExceptionsTest, FirstEventLooksUpReceiverAndIgnoredMethodsThenReports) {
    propVerbose = 2;
    std::string out = captured([&] { raise(); });
    std::string expectedOut = "Loading (jni) quv/agent/ExceptionGeneratedReceiver\n";
    for (const IgnoredEntry& e : kIgnored) {
        expectedOut += std::string("Loading (jni-ignore) ") + e.className + "\n";
    }
    expectedOut += "Exception generated: work, (I)V, Lacc/Thrower;, 7\n";
    EXPECT_EQ(out, expectedOut);

    std::vector<std::string> expected = {
        // Resolved first, so that telling them apart later needs no lookup.
        "FindClass java/lang/StackOverflowError",
        "DeleteLocalRef java/lang/StackOverflowError",
        "FindClass java/lang/OutOfMemoryError",
        "DeleteLocalRef java/lang/OutOfMemoryError",
        "FindClass quv/agent/ExceptionGeneratedReceiver",
        std::string("GetStaticMethodID quv/agent/ExceptionGeneratedReceiver exceptionGenerated ") +
            kReceiverSig,
    };
    for (const IgnoredEntry& e : kIgnored) {
        const std::string c = e.className;
        expected.push_back("FindClass " + c);
        expected.push_back("GetMethodID " + c + " " + e.name + " " + e.sig);
        if (std::string(e.name) == "findBootstrapClass") {
            // Static on today's JDKs: the instance lookup fails first, and
            // what it raised is cleared.
            expected.push_back("ExceptionClear");
            expected.push_back("DeleteLocalRef java/lang/NoSuchMethodError");
            expected.push_back("GetStaticMethodID " + c + " " + e.name + " " + e.sig);
        }
        expected.push_back("DeleteLocalRef " + c);
    }
    for (const char* call : {
             // Strings made class signature first, method name last.
             "NewStringUTF Lacc/Thrower;",
             "NewStringUTF (I)V",
             "NewStringUTF work",
             "CallStaticVoidMethodV quv/agent/ExceptionGeneratedReceiver exceptionGenerated",
         }) {
        expected.push_back(call);
    }
    EXPECT_EQ(jni_.calls(), expected);
    for (int i = 0; i < kIgnoredExceptionMethodCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ignoredExceptionMethods[i],
                  jni_.methodFor(kIgnored[i].className, kIgnored[i].name, kIgnored[i].sig));
    }
    EXPECT_FALSE(jni_.pending);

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
    // The instance and the static lookup of findBootstrapClass, the class.
    EXPECT_EQ(jni_.count("ExceptionClear"), 3);
    EXPECT_EQ(jni_.count("DeleteLocalRef java/lang/ClassLoader"), 2);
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
    for (int slot = 0; slot < kIgnoredExceptionMethodCount; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_NE(ignoredExceptionMethods[slot], nullptr);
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
        const char* thrown;
    } cases[] = {{"java/lang/IllegalStateException"}, {"java/lang/NoClassDefFoundError"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thrown);
        jni_.onReceive = [&] { jni_.raisePending(c.thrown); };
        // Returning from the callback would exit with 0.
        EXPECT_EXIT(
            {
                raise();
                _exit(0);
            },
            ::testing::ExitedWithCode(255),
            "^ExceptionDescribe\nFatalError: Exception detected while processing exeception "
            "event\\. Exiting\\.\n$");
    }
}

// A report made on a thread that is out of stack, or while the heap is full,
// fails inside: that report is dropped, what it raised cleared, and the
// program goes on as without the agent.
TEST_F(ExceptionsTest, ReportOutOfStackOrHeapIsDroppedAndTheNextOneIsMade) {
    bind();
    const std::string soe = "java/lang/StackOverflowError", oom = "java/lang/OutOfMemoryError";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool receiverCalled;
    } cases[] = {
        {"the strings cannot be allocated", [&] { jni_.failNewString = true; }, false},
        {"the receiver call runs out of stack",
         [&] { jni_.onReceive = [&] { jni_.raisePending(soe); }; }, true},
        {"the receiver call runs out of heap",
         [&] { jni_.onReceive = [&] { jni_.raisePending(oom); }; }, true},
        // The receiver's own frames overflow: an event for that error on the
        // reporting thread, then the error comes out of the call.
        {"the receiver overflows its stack",
         [&] {
             jni_.onReceive = [&] {
                 raiseError(soe);
                 jni_.raisePending(soe);
             };
         },
         true},
        {"the receiver catches an OutOfMemoryError",
         [&] { jni_.onReceive = [&] { raiseError(oom); }; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t reportsBefore = jni_.reports().size();
        c.arrange();
        // Checked in a child: on a fatal path the fake's FatalError ends the
        // process.
        EXPECT_EXIT(
            {
                raise();
                if (jni_.pending) _exit(2);
                if (*isInExceptionCb) _exit(3);
                if (jni_.reports().size() != reportsBefore + (c.receiverCalled ? 1 : 0)) _exit(4);
                jni_.onReceive = nullptr;
                jni_.failNewString = false;
                raise();
                if (jni_.reports().size() != reportsBefore + (c.receiverCalled ? 2 : 1)) _exit(5);
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "^$");
        jni_.onReceive = nullptr;
        jni_.failNewString = false;
    }
}

// The first reportable exception may find the thread out of stack or the
// heap full: the lookups are made again at a later event, without a word.
TEST_F(ExceptionsTest, LookupThatFailsForLackOfStackOrHeapIsMadeAgainLater) {
    const std::string soe = "java/lang/StackOverflowError", oom = "java/lang/OutOfMemoryError";
    const std::string receiverMethod =
        std::string("GetStaticMethodID quv/agent/ExceptionGeneratedReceiver exceptionGenerated ") +
        kReceiverSig;
    struct Case {
        std::string failingCall;
        std::string thrown;
    } cases[] = {
        {"FindClass java/lang/StackOverflowError", soe},
        {"FindClass java/lang/OutOfMemoryError", oom},
        {"FindClass quv/agent/ExceptionGeneratedReceiver", soe},
        {receiverMethod, oom},
        {"FindClass jdk/internal/loader/Loader", soe},
        {"GetMethodID java/net/URLClassLoader findClass (Ljava/lang/String;)Ljava/lang/Class;",
         oom},
        {"GetStaticMethodID java/lang/ClassLoader findBootstrapClass "
         "(Ljava/lang/String;)Ljava/lang/Class;",
         soe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingCall);
        resetExceptionCaptureForTests();
        const size_t reportsBefore = jni_.reports().size();
        const int receiverLookups = jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver");
        jni_.failOnce = {{c.failingCall, c.thrown}};
        EXPECT_EQ(captured([&] { raise(); }), "") << "nothing is reported missing";
        EXPECT_TRUE(jni_.failOnce.empty());
        EXPECT_FALSE(jni_.pending);
        EXPECT_EQ(jni_.reports().size(), reportsBefore) << "no report before the lookup is done";

        EXPECT_EQ(captured([&] { raise(); }), "");
        EXPECT_EQ(jni_.reports().size(), reportsBefore + 1);
        ASSERT_NE(ExceptionGeneratedReceiver_exceptionGenerated, nullptr);
        EXPECT_NE(ExceptionGeneratedReceiver_exceptionGenerated->methodId, nullptr);
        for (jmethodID slot : ignoredExceptionMethods) EXPECT_NE(slot, nullptr);
        // What was found before the failure is not looked up again.
        const bool receiverFailed =
            c.failingCall.find("ExceptionGeneratedReceiver") != std::string::npos;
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
        const size_t reportsBefore = jni_.reports().size();
        const int receiverLookups = jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver");
        raiseError(error);
        // The receiver's class would be initialised right there.
        EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"), receiverLookups);
        EXPECT_EQ(jni_.reports().size(), reportsBefore);
        raise();
        EXPECT_EQ(jni_.count("FindClass quv/agent/ExceptionGeneratedReceiver"),
                  receiverLookups + 1);
        EXPECT_EQ(jni_.reports().size(), reportsBefore + 1);
    }
}

// Which ignored methods a JDK lacks on purpose: said only above verbosity 1.
TEST_F(ExceptionsTest, IgnoredMethodAbsentFromThisJdkIsExpectedThere) {
    const std::string run = "java/net/URLClassLoader$1.run()Ljava/lang/Object;";
    const std::string builtin = "jdk/internal/loader/BuiltinClassLoader";
    struct Case {
        const char* specVersion;  // null: the property cannot be read
        const char* missingMethod;
        const char* missingClass;
        int verbose;
        std::string out;  // without the "Loading" lines
    } cases[] = {
        {"25", "run ()Ljava/lang/Object;", nullptr, 0, ""},
        {"25", "run ()Ljava/lang/Object;", nullptr, 2,
         "Not in this JDK, as expected: " + run + "\n"},
        {"17", "run ()Ljava/lang/Object;", nullptr, 0, "Could not find " + run + "\n"},
        {nullptr, "run ()Ljava/lang/Object;", nullptr, 0, "Could not find " + run + "\n"},
        {"1.8", nullptr, "jdk/internal/loader/BuiltinClassLoader", 0, ""},
        {"1.8", nullptr, "jdk/internal/loader/BuiltinClassLoader", 2,
         "Not in this JDK, as expected: " + builtin + "\nNot in this JDK, as expected: " + builtin +
             "\n"},
        {"11", nullptr, "jdk/internal/loader/BuiltinClassLoader", 0,
         "Could not load " + builtin + "\nCould not load " + builtin + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.specVersion ? c.specVersion : "unknown") << " verbose " << c.verbose);
        resetExceptionCaptureForTests();
        script_.specVersion = c.specVersion;
        jni_.missingMethods.clear();
        jni_.missingClasses.clear();
        if (c.missingMethod) jni_.missingMethods.insert(c.missingMethod);
        if (c.missingClass) jni_.missingClasses.insert(c.missingClass);
        propVerbose = c.verbose;
        const size_t reportsBefore = jni_.reports().size();
        std::string out;
        for (const std::string& line : jvmLines(captured([&] { raise(); }))) {
            if (line.rfind("Loading (", 0) != 0 && line.rfind("Exception generated", 0) != 0) {
                out += line + "\n";
            }
        }
        EXPECT_EQ(out, c.out);
        EXPECT_FALSE(jni_.pending);
        EXPECT_EQ(jni_.reports().size(), reportsBefore + 1);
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
