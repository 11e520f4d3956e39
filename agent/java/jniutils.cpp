#include "java/jniutils.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "base/output.h"
#include "base/settings.h"

// Bound at VM start (or by exception capture), never freed.
StaticVoidMethod* TracedMethods_setTraced = nullptr;
StaticVoidMethod* QUV_enable = nullptr;
StaticVoidMethod* ExceptionGeneratedReceiver_exceptionGenerated = nullptr;

void bindStaticMethod(JNIEnv* env, const char* className, const char* methodName,
                      const char* signature, jclass* clazz, jmethodID* methodId) {
    lookupStaticMethod(env, className, methodName, signature, nullptr, clazz, methodId);
}

namespace {

// Trivially destructible: read by threads that run while exit() does.
std::atomic<jclass> stackOverflowErrorClass{nullptr};
std::atomic<jclass> outOfMemoryErrorClass{nullptr};

// A global reference to a class the VM always has; false, with nothing
// pending, when it cannot be had now (no stack, no heap). Of two threads that
// make one at once, the second lets its own go.
bool resolveErrorClass(JNIEnv* env, const char* name, std::atomic<jclass>* out) {
    if (out->load(std::memory_order_acquire) != nullptr) return true;
    jclass local = env->FindClass(name);
    if (local == nullptr) {
        env->ExceptionClear();
        return false;
    }
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (global == nullptr) {
        env->ExceptionClear();
        return false;
    }
    jclass expected = nullptr;
    if (!out->compare_exchange_strong(expected, global, std::memory_order_acq_rel))
        env->DeleteGlobalRef(global);
    return true;
}

bool isInstance(JNIEnv* env, jobject object, const std::atomic<jclass>& clazz) {
    const jclass c = clazz.load(std::memory_order_acquire);
    return c != nullptr && env->IsInstanceOf(object, c);
}

// Clears the exception a failed lookup left; true when it was passing.
bool clearFailure(JNIEnv* env, PassingFailure isPassing) {
    jthrowable pending = takePendingException(env);
    if (pending == nullptr) return false;
    const bool passing = isPassing != nullptr && isPassing(env, pending);
    env->DeleteLocalRef(pending);
    return passing;
}

}  // namespace

LookupOutcome lookupStaticMethod(JNIEnv* env, const char* className, const char* methodName,
                                 const char* signature, PassingFailure isPassing, jclass* clazz,
                                 jmethodID* methodId) {
    *clazz = nullptr;
    *methodId = nullptr;
    if (runSettings().propVerbose > 1) agent_printf("Loading (jni) %s\n", className);

    jclass local = env->FindClass(className);
    if (local == nullptr) {
        if (clearFailure(env, isPassing)) return LookupOutcome::Retry;
        agent_printf("Could not load %s!\n", className);
        return LookupOutcome::Missing;
    }
    // The local reference dies with the current native frame; calls come
    // later, from any thread.
    jclass global = static_cast<jclass>(env->NewGlobalRef(local));
    if (global == nullptr) {  // out of memory
        if (isPassing != nullptr) {
            env->ExceptionClear();
            return LookupOutcome::Retry;
        }
        agent_printf("Could not load %s!\n", className);
        env->ExceptionClear();
        return LookupOutcome::Missing;
    }

    jmethodID id = env->GetStaticMethodID(global, methodName, signature);
    if (id == nullptr) {
        if (clearFailure(env, isPassing)) {
            env->DeleteGlobalRef(global);
            return LookupOutcome::Retry;
        }
        agent_printf("Could not find method %s %s!\n", methodName, signature);
        *clazz = global;
        return LookupOutcome::Missing;
    }
    *clazz = global;
    *methodId = id;
    return LookupOutcome::Found;
}

void StaticVoidMethod::invoke(JNIEnv* env, ...) {
    if (clazz == nullptr || methodId == nullptr) return;
    va_list args;
    va_start(args, env);
    env->CallStaticVoidMethodV(clazz, methodId, args);
    va_end(args);
}

jthrowable takePendingException(JNIEnv* env) {
    jthrowable pending = env->ExceptionOccurred();
    if (pending != nullptr) env->ExceptionClear();
    return pending;
}

bool resolveOutOfStackOrHeap(JNIEnv* env) {
    return resolveErrorClass(env, "java/lang/StackOverflowError", &stackOverflowErrorClass) &&
           resolveErrorClass(env, "java/lang/OutOfMemoryError", &outOfMemoryErrorClass);
}

bool isOutOfStackOrHeap(JNIEnv* env, jobject throwable) {
    if (throwable == nullptr) return false;
    return isInstance(env, throwable, stackOverflowErrorClass) ||
           isInstance(env, throwable, outOfMemoryErrorClass);
}

void resetOutOfStackOrHeapForTests() {
    stackOverflowErrorClass = nullptr;
    outOfMemoryErrorClass = nullptr;
}
