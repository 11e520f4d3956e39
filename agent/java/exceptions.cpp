#include "java/exceptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/output.h"
#include "base/settings.h"
#include "java/errors.h"
#include "java/jniutils.h"
#include "java/jvm_state.h"
#include "java/jvmti_buffer.h"
#include "java/registry.h"

jmethodID ignoredExceptionMethods[kIgnoredExceptionMethodCount] = {};
std::atomic<int32_t> isInitializingExceptionMethods{0};
int32_t javaFeatureVersion = 0;

namespace {

// One method whose exceptions are never reported, and the feature releases
// of Java that have it (0: no bound). Outside them its absence is expected.
struct IgnoredMethod {
    const char* className;
    const char* methodName;
    const char* signature;
    int32_t firstJdk;
    int32_t lastJdk;
};

// The first three are the historical ones; the rest are where JDK 9 and
// later throw ClassNotFoundException while delegating a class load: the
// built-in loaders' loadClass and findClass, the module layers' loader, and
// ClassLoader.findClass for loaders that do not override it.
const IgnoredMethod kIgnoredMethods[kIgnoredExceptionMethodCount] = {
    {"java/lang/ClassLoader", "findBootstrapClass", "(Ljava/lang/String;)Ljava/lang/Class;", 0, 0},
    // URLClassLoader.findClass's privileged action, gone with the Security
    // Manager (JDK 24).
    {"java/net/URLClassLoader$1", "run", "()Ljava/lang/Object;", 0, 23},
    {"java/net/URLClassLoader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;", 0, 0},
    {"java/lang/ClassLoader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;", 0, 0},
    {"jdk/internal/loader/BuiltinClassLoader", "loadClass",
     "(Ljava/lang/String;Z)Ljava/lang/Class;", 9, 0},
    {"jdk/internal/loader/BuiltinClassLoader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;",
     9, 0},
    {"jdk/internal/loader/Loader", "loadClass", "(Ljava/lang/String;Z)Ljava/lang/Class;", 9, 0},
    {"jdk/internal/loader/Loader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;", 9, 0},
};

// What the binding has done so far; written under exceptionInitMutex only.
bool receiverBound = false;
bool ignoredSlotBound[kIgnoredExceptionMethodCount] = {};

// Set (release) once the lookup is complete; the lookup itself runs
// under exceptionInitMutex. Never destroyed: a fatal exit may run static
// destructors while other threads take it.
std::atomic<bool> exceptionMethodsBound{false};
std::mutex& exceptionInitMutex = *new std::mutex();

const char* const kRecursionMessage =
    "Recursive exeception event - probable cause is that the connection to the QUV database has "
    "been lost. Exiting.\n";
const char* const kReceiverFailedMessage =
    "Exception detected while processing exeception event. Exiting.\n";

bool isPassingFailure(JNIEnv* env, jthrowable pending) { return isOutOfStackOrHeap(env, pending); }

// Clears a pending exception and tells whether it was for lack of stack or
// heap.
bool clearPending(JNIEnv* env) {
    jthrowable pending = takePendingException(env);
    if (pending == nullptr) return false;
    bool passing = isOutOfStackOrHeap(env, pending);
    env->DeleteLocalRef(pending);
    return passing;
}

// Runs the lookup unless it is done. False when the event is to be
// dropped: another thread is running the lookup right now (its lookups may
// raise exceptions of their own, dropped like this one), or the lookup could
// not be completed for lack of stack or heap and waits for a later event.
bool ensureExceptionMethodsBound(jvmtiEnv* jvmti, JNIEnv* env, jobject exception) {
    if (exceptionMethodsBound.load(std::memory_order_acquire)) return true;
    // Never wait here: the binding thread may be loading classes behind a
    // lock this thread holds.
    std::unique_lock<std::mutex> lock(exceptionInitMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (exceptionMethodsBound.load(std::memory_order_relaxed)) return true;

    isInitializingExceptionMethods.store(1);
    bool done = false;
    if (resolveOutOfStackOrHeap(env) &&
        // Out of stack or heap right now: the lookups would fail, or worse,
        // fail inside the receiver's static initialiser and leave its class
        // unusable for good. A later event binds.
        !isOutOfStackOrHeap(env, exception)) {
        if (javaFeatureVersion == 0) javaFeatureVersion = javaFeatureRelease(jvmti);
        done = initExceptionClasses(env);
    }
    isInitializingExceptionMethods.store(0);
    if (done) exceptionMethodsBound.store(true, std::memory_order_release);
    return done;
}

// The JVMTI names of the method: false (reported) when any query fails.
bool describeMethod(jvmtiEnv* jvmti, jmethodID method, JvmtiBuffer<char>& name,
                    JvmtiBuffer<char>& sig, JvmtiBuffer<char>& classSig, jint* format) {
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
    JvmtiBuffer<char> name(jvmti), sig(jvmti), classSig(jvmti);
    jint format = 0;
    if (!describeMethod(jvmti, method, name, sig, classSig, &format)) return;
    const jint bci = format == JVMTI_JLOCATION_JVMBCI ? static_cast<jint>(location) : -1;

    if (runSettings().propVerbose > 0) {
        agent_printf("Exception generated: %s, %s, %s, %d\n", name.get(), sig.get(), classSig.get(),
                     static_cast<int>(bci));
        agent_flush();  // ahead of what the receiver prints about it
    }
    // A failed NewStringUTF leaves OutOfMemoryError pending: no further JNI
    // calls, the caller finds the exception and drops the report.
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

void bindExceptionCaptureAtStart(jvmtiEnv* jvmti, JNIEnv* env) {
    if (runSettings().cfgCaptureExceptions != 0) ensureExceptionMethodsBound(jvmti, env, nullptr);
}

bool initExceptionClasses(JNIEnv* env) {
    if (!receiverBound) {
        const char* receiverClass = runSettings().cfgObfuscation
                                        ? "quv/agentX/ExceptionGeneratedReceiver"
                                        : "quv/agent/ExceptionGeneratedReceiver";
        jclass clazz = nullptr;
        jmethodID methodId = nullptr;
        if (lookupStaticMethod(
                env, receiverClass, "exceptionGenerated",
                "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;ILjava/lang/Throwable;)V",
                &isPassingFailure, &clazz, &methodId) == LookupOutcome::Retry) {
            return false;
        }
        ExceptionGeneratedReceiver_exceptionGenerated = new StaticVoidMethod(clazz, methodId);
        receiverBound = true;
    }
    for (int i = 0; i < kIgnoredExceptionMethodCount; i++) {
        if (ignoredSlotBound[i]) continue;
        if (!ignoreMethod(env, i)) return false;
        ignoredSlotBound[i] = true;
    }
    return true;
}

bool ignoreMethod(JNIEnv* env, int index) {
    const IgnoredMethod& m = kIgnoredMethods[index];
    if (runSettings().propVerbose > 1) agent_printf("Loading (jni-ignore) %s\n", m.className);
    const bool expected =
        javaFeatureVersion == 0 ||
        (javaFeatureVersion >= m.firstJdk && (m.lastJdk == 0 || javaFeatureVersion <= m.lastJdk));
    jmethodID id = nullptr;
    jclass klass = env->FindClass(m.className);
    if (klass == nullptr) {
        if (clearPending(env)) return false;
        if (expected) {
            agent_printf("Could not load %s\n", m.className);
        } else if (runSettings().propVerbose > 1) {
            agent_printf("Not in this JDK, as expected: %s\n", m.className);
        }
    } else {
        id = env->GetMethodID(klass, m.methodName, m.signature);
        if (id == nullptr) {
            if (clearPending(env)) {
                env->DeleteLocalRef(klass);
                return false;
            }
            id = env->GetStaticMethodID(klass, m.methodName, m.signature);
            if (id == nullptr) {
                if (clearPending(env)) {
                    env->DeleteLocalRef(klass);
                    return false;
                }
                if (expected) {
                    agent_printf("Could not find %s.%s%s\n", m.className, m.methodName,
                                 m.signature);
                } else if (runSettings().propVerbose > 1) {
                    agent_printf("Not in this JDK, as expected: %s.%s%s\n", m.className,
                                 m.methodName, m.signature);
                }
            }
        }
        env->DeleteLocalRef(klass);
    }
    ignoredExceptionMethods[index] = id;
    return true;
}

void JNICALL cbException(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread, jmethodID method,
                         jlocation location, jobject exception, jmethodID, jlocation) {
    guardEntry("Exception", [&] {
        if (isInitializingExceptionMethods.load() != 0) return;
        if (runSettings().cfgCaptureExceptions == 0) return;
        if (VM_STARTED.load() == 0) return;
        if (!ensureExceptionMethodsBound(jvmti_env, jni_env, exception)) return;

        if (runSettings().propVerbose > 2) agent_puts("Exception detected by native agent.");
        if (isIgnored(method)) return;

        bool& inCallback = isInExceptionCb;
        if (inCallback) {
            // The report running on this thread ran out of stack or heap:
            // it fails and is dropped when the receiver returns.
            if (isOutOfStackOrHeap(jni_env, exception)) return;
            agent_flush();
            jni_env->FatalError(kRecursionMessage);
        }
        inCallback = true;

        report(jvmti_env, jni_env, method, location, exception);

        if (jni_env->ExceptionCheck()) {
            // Looked at off the thread, and put back to be described.
            jthrowable pending = takePendingException(jni_env);
            if (isOutOfStackOrHeap(jni_env, pending)) {
                // No stack or heap to report with: drop the report, as if the
                // agent were not there.
                jni_env->DeleteLocalRef(pending);
            } else {
                jni_env->Throw(pending);
                jni_env->ExceptionDescribe();
                agent_flush();
                jni_env->FatalError(kReceiverFailedMessage);
            }
        }
        inCallback = false;
    });
}

void resetExceptionCaptureForTests() {
    std::lock_guard<std::mutex> lock(exceptionInitMutex);
    delete ExceptionGeneratedReceiver_exceptionGenerated;
    ExceptionGeneratedReceiver_exceptionGenerated = nullptr;
    for (jmethodID& slot : ignoredExceptionMethods) slot = nullptr;
    for (bool& bound : ignoredSlotBound) bound = false;
    receiverBound = false;
    resetOutOfStackOrHeapForTests();
    javaFeatureVersion = 0;
    isInitializingExceptionMethods.store(0);
    exceptionMethodsBound.store(false);
}
