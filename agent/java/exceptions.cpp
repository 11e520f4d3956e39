#include "java/exceptions.h"

#include <cstdio>
#include <mutex>

#include "core/errors.h"
#include "core/settings.h"
#include "java/jniutils.h"

jmethodID ignoredExceptionMethods[3] = {nullptr, nullptr, nullptr};
std::atomic<int32_t> isInitializingExceptionMethods{0};

namespace {

// Set (release) once the lazy lookup is complete; the lookup itself runs
// under exceptionInitMutex.
std::atomic<bool> exceptionMethodsBound{false};
std::mutex exceptionInitMutex;

const char* const kRecursionMessage =
    "Recursive exeception event - probable cause is that the connection to the QUV database has "
    "been lost. Exiting.\n";
const char* const kReceiverFailedMessage =
    "Exception detected while processing exeception event. Exiting.\n";

// One string handed out by JVMTI, given back when the owner goes.
class JvmtiChars {
  public:
    explicit JvmtiChars(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
    ~JvmtiChars() {
        if (chars_ != nullptr) jvmti_->Deallocate(reinterpret_cast<unsigned char*>(chars_));
    }
    JvmtiChars(const JvmtiChars&) = delete;
    JvmtiChars& operator=(const JvmtiChars&) = delete;

    char** out() { return &chars_; }
    const char* get() const { return chars_; }

  private:
    jvmtiEnv* jvmti_;
    char* chars_ = nullptr;
};

// Runs the lazy lookup unless it is done. False when another thread is
// running it right now: that thread's lookups may raise exceptions of their
// own, and this event is dropped like those.
bool ensureExceptionMethodsBound(JNIEnv* env) {
    if (exceptionMethodsBound.load(std::memory_order_acquire)) return true;
    // Never wait here: the binding thread may be loading classes behind a
    // lock this thread holds.
    std::unique_lock<std::mutex> lock(exceptionInitMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (!exceptionMethodsBound.load(std::memory_order_relaxed)) {
        isInitializingExceptionMethods.store(1);
        initExceptionClasses(env);
        isInitializingExceptionMethods.store(0);
        exceptionMethodsBound.store(true, std::memory_order_release);
    }
    return true;
}

// The JVMTI names of the method: false (reported) when any query fails.
bool describeMethod(jvmtiEnv* jvmti, jmethodID method, JvmtiChars& name, JvmtiChars& sig,
                    JvmtiChars& classSig, jint* format) {
    jvmtiError err = jvmti->GetMethodName(method, name.out(), sig.out(), nullptr);
    check_jvmti_error(jvmti, err, "GetMethodName");
    if (err != JVMTI_ERROR_NONE) return false;
    jclass klass = nullptr;
    err = jvmti->GetMethodDeclaringClass(method, &klass);
    check_jvmti_error(jvmti, err, "GetMethodDeclaringClass");
    if (err != JVMTI_ERROR_NONE) return false;
    err = jvmti->GetClassSignature(klass, classSig.out(), nullptr);
    check_jvmti_error(jvmti, err, "GetClassSignature");
    if (err != JVMTI_ERROR_NONE) return false;
    jvmtiJlocationFormat fmt = JVMTI_JLOCATION_OTHER;
    err = jvmti->GetJLocationFormat(&fmt);
    check_jvmti_error(jvmti, err, "GetJLocationFormat");
    if (err != JVMTI_ERROR_NONE) return false;
    *format = fmt;
    return true;
}

// Hands one exception to the receiver; reports nothing when the method
// cannot be described. The JVMTI strings are given back on return.
void report(jvmtiEnv* jvmti, JNIEnv* env, jmethodID method, jlocation location, jobject exception) {
    JvmtiChars name(jvmti), sig(jvmti), classSig(jvmti);
    jint format = 0;
    if (!describeMethod(jvmti, method, name, sig, classSig, &format)) return;
    const jint bci = format == JVMTI_JLOCATION_JVMBCI ? static_cast<jint>(location) : -1;

    if (propVerbose > 0) {
        printf("Exception generated: %s, %s, %s, %d\n", name.get(), sig.get(), classSig.get(),
               static_cast<int>(bci));
        fflush(stdout);  // ahead of what the receiver prints about it
    }
    // A failed NewStringUTF leaves OutOfMemoryError pending: no further JNI
    // calls, the caller finds the exception.
    jstring classSigStr = env->NewStringUTF(classSig.get());
    if (classSigStr == nullptr) return;
    jstring sigStr = env->NewStringUTF(sig.get());
    if (sigStr == nullptr) return;
    jstring nameStr = env->NewStringUTF(name.get());
    if (nameStr == nullptr) return;
    ExceptionGeneratedReceiver_exceptionGenerated->invoke(env, nameStr, sigStr, classSigStr, bci,
                                                          exception);
}

bool isIgnored(jmethodID method) {
    for (jmethodID ignored : ignoredExceptionMethods) {
        if (ignored != nullptr && ignored == method) return true;
    }
    return false;
}

}  // namespace

void initExceptionClasses(JNIEnv* env) {
    ExceptionGeneratedReceiver_exceptionGenerated = new StaticVoidMethod(
        env,
        cfgObfuscation ? "quv/agentX/ExceptionGeneratedReceiver"
                       : "quv/agent/ExceptionGeneratedReceiver",
        "exceptionGenerated",
        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;ILjava/lang/Throwable;)V");
    ignoreMethod(env, 0, const_cast<char*>("java/lang/ClassLoader"),
                 const_cast<char*>("findBootstrapClass"),
                 const_cast<char*>("(Ljava/lang/String;)Ljava/lang/Class;"));
    ignoreMethod(env, 1, const_cast<char*>("java/net/URLClassLoader$1"), const_cast<char*>("run"),
                 const_cast<char*>("()Ljava/lang/Object;"));
    ignoreMethod(env, 2, const_cast<char*>("java/net/URLClassLoader"),
                 const_cast<char*>("findClass"),
                 const_cast<char*>("(Ljava/lang/String;)Ljava/lang/Class;"));
}

void ignoreMethod(JNIEnv* env, int index, char* className, char* methodName, char* signature) {
    if (propVerbose > 1) printf("Loading (jni-ignore) %s\n", className);
    jmethodID id = nullptr;
    jclass klass = env->FindClass(className);
    if (klass == nullptr) {
        printf("Could not load %s\n", className);
        env->ExceptionClear();
    } else {
        id = env->GetMethodID(klass, methodName, signature);
        if (id == nullptr) {
            printf("Could not find %s.%s%s\n", className, methodName, signature);
            env->ExceptionClear();
        }
        env->DeleteLocalRef(klass);
    }
    ignoredExceptionMethods[index] = id;
}

void JNICALL cbException(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread, jmethodID method,
                         jlocation location, jobject exception, jmethodID, jlocation) {
    guardEntry("Exception", [&] {
        if (isInExceptionCb.get() == nullptr) isInExceptionCb.reset(new bool(false));
        if (isInitializingExceptionMethods.load() != 0) return;
        if (cfgCaptureExceptions == 0) return;
        if (VM_STARTED.load() == 0) return;
        if (!ensureExceptionMethodsBound(jni_env)) return;

        if (propVerbose > 2) puts("Exception detected by native agent.");
        if (isIgnored(method)) return;

        bool& inCallback = *isInExceptionCb;
        if (inCallback) {
            fflush(stdout);
            jni_env->FatalError(kRecursionMessage);
        }
        inCallback = true;

        report(jvmti_env, jni_env, method, location, exception);

        if (jni_env->ExceptionOccurred() != nullptr) {
            jni_env->ExceptionDescribe();
            fflush(stdout);
            jni_env->FatalError(kReceiverFailedMessage);
        }
        inCallback = false;
    });
}

void resetExceptionCaptureForTests() {
    std::lock_guard<std::mutex> lock(exceptionInitMutex);
    delete ExceptionGeneratedReceiver_exceptionGenerated;
    ExceptionGeneratedReceiver_exceptionGenerated = nullptr;
    for (jmethodID& slot : ignoredExceptionMethods) slot = nullptr;
    isInitializingExceptionMethods.store(0);
    exceptionMethodsBound.store(false);
}
