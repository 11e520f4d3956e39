// Static Java methods bound once through JNI and called later from native
// code, and the process-wide bindings of the companion classes.
#pragma once

#include <jni.h>

// A static method of a Java class, looked up once. clazz is a global
// reference to the class (null when the class could not be found), methodId
// the method (null when the class or the method could not be found). A
// failed lookup leaves no Java exception pending.
template <typename R>
class StaticMethod {
  public:
    jclass clazz = nullptr;
    jmethodID methodId = nullptr;

    StaticMethod(JNIEnv* env, const char* className, const char* methodName, const char* signature);

    virtual R invoke(JNIEnv* env, ...) = 0;

  protected:
    // Bindings live for the whole process and are never deleted through a
    // base pointer.
    ~StaticMethod() = default;
};

// Looks the class and the method up. Prints "Loading (jni) <class>" above
// verbosity 1, and at every verbosity "Could not load <class>!" or "Could
// not find method <name> <signature>!" for what it cannot find, clearing the
// Java exception the failed lookup raised: an exception left pending in a
// JVMTI callback makes the VM abort later.
void bindStaticMethod(JNIEnv* env, const char* className, const char* methodName,
                      const char* signature, jclass* clazz, jmethodID* methodId);

template <typename R>
StaticMethod<R>::StaticMethod(JNIEnv* env, const char* className, const char* methodName,
                              const char* signature) {
    bindStaticMethod(env, className, methodName, signature, &clazz, &methodId);
}

// A static method returning void.
class StaticVoidMethod final : public StaticMethod<void> {
  public:
    using StaticMethod<void>::StaticMethod;

    // Calls the method with the given Java arguments; does nothing when the
    // class or the method was not found. A Java exception the method throws
    // is left pending for the caller.
    void invoke(JNIEnv* env, ...) override;
};

// quv/agent/TracedMethods.setTraced(int): told each traced method identifier.
extern StaticVoidMethod* TracedMethods_setTraced;
// quv/agent/AgentReady.nativeAgentLoaded(): told once the agent is ready.
extern StaticVoidMethod* QUV_enable;
// quv/agent/ExceptionGeneratedReceiver.exceptionGenerated: told each
// captured exception.
extern StaticVoidMethod* ExceptionGeneratedReceiver_exceptionGenerated;
