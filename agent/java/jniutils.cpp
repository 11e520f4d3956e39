#include "java/jniutils.h"

#include <cstdarg>
#include <cstdio>

#include "core/settings.h"

// Bound at VM start (or by exception capture), never freed.
StaticVoidMethod* TracedMethods_setTraced = nullptr;
StaticVoidMethod* QUV_enable = nullptr;
StaticVoidMethod* ExceptionGeneratedReceiver_exceptionGenerated = nullptr;

void bindStaticMethod(JNIEnv* env, const char* className, const char* methodName,
                      const char* signature, jclass* clazz, jmethodID* methodId) {
    *clazz = nullptr;
    *methodId = nullptr;
    if (propVerbose > 1) printf("Loading (jni) %s\n", className);

    jclass local = env->FindClass(className);
    if (local == nullptr) {
        printf("Could not load %s!\n", className);
        env->ExceptionClear();
        return;
    }
    // The local reference dies with the current native frame; calls come
    // later, from any thread.
    *clazz = static_cast<jclass>(env->NewGlobalRef(local));
    if (*clazz == nullptr) {  // out of memory
        printf("Could not load %s!\n", className);
        env->ExceptionClear();
        return;
    }

    *methodId = env->GetStaticMethodID(*clazz, methodName, signature);
    if (*methodId == nullptr) {
        printf("Could not find method %s %s!\n", methodName, signature);
        env->ExceptionClear();
    }
}

void StaticVoidMethod::invoke(JNIEnv* env, ...) {
    if (clazz == nullptr || methodId == nullptr) return;
    va_list args;
    va_start(args, env);
    env->CallStaticVoidMethodV(clazz, methodId, args);
    va_end(args);
}
