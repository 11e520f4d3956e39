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
    // Takes a lookup made already (see lookupStaticMethod).
    StaticMethod(jclass resolvedClass, jmethodID resolvedMethod)
        : clazz(resolvedClass), methodId(resolvedMethod) {}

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

// What lookupStaticMethod found.
enum class LookupOutcome {
    Found,    // class and method
    Missing,  // the class or the method is not there (reported as above)
    Retry,    // a lookup failed for a passing reason; nothing is kept
};

// Tells whether the Java exception a failed lookup left pending is passing
// (the thread out of stack, the heap full) rather than a missing class or
// method. Must not call into Java.
using PassingFailure = bool (*)(JNIEnv* env, jthrowable pending);

// bindStaticMethod, except that a lookup failing with a pending exception
// that isPassing accepts (or a global reference that cannot be made) prints
// nothing, clears the exception, releases what it made and gives Retry with
// clazz and methodId null, so that the lookup can be made again later.
LookupOutcome lookupStaticMethod(JNIEnv* env, const char* className, const char* methodName,
                                 const char* signature, PassingFailure isPassing, jclass* clazz,
                                 jmethodID* methodId);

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

// Takes the pending Java exception off the thread and returns it as a local
// reference (null when none), so that it can be looked at: no JNI call may
// run with an exception pending.
jthrowable takePendingException(JNIEnv* env);

// The errors that mean "out of stack or heap right now": StackOverflowError
// and OutOfMemoryError, as global references made once, so that telling them
// apart later needs neither stack nor heap. False (nothing pending) while
// they cannot be made; made at VM start, and by exception capture's binding
// if it comes first.
bool resolveOutOfStackOrHeap(JNIEnv* env);

// True for an instance of either error; false before they are resolved.
// Must be called with no Java exception pending.
bool isOutOfStackOrHeap(JNIEnv* env, jobject throwable);

// Tests only: forgets the references (each test has a JNI of its own).
void resetOutOfStackOrHeapForTests();

// quv/agent/TracedMethods.setTraced(int): told each traced method identifier.
extern StaticVoidMethod* TracedMethods_setTraced;
// quv/agent/AgentReady.nativeAgentLoaded(): told once the agent is ready.
extern StaticVoidMethod* QUV_enable;
// quv/agent/ExceptionGeneratedReceiver.exceptionGenerated: told each
// captured exception.
extern StaticVoidMethod* ExceptionGeneratedReceiver_exceptionGenerated;
