// Exception capture: reports thrown exceptions to the companion receiver,
// quv/agent/ExceptionGeneratedReceiver.exceptionGenerated.
//
// The receiver and the methods whose exceptions are never reported are
// looked up at VM start, before capture opens, so that no reportable
// exception is dropped. A lookup that fails because the thread is out of
// stack or the heap is full is made again by a later event (events raised
// while it runs are dropped); one that finds a class or method missing is not.
//
// A report that cannot be made for lack of stack or heap (the strings cannot
// be allocated, the receiver call fails with StackOverflowError or
// OutOfMemoryError) is dropped and what it raised is cleared, so that a
// program that survives those errors without the agent survives them with it.
#pragma once

#include <jvmti.h>

#include <atomic>
#include <cstdint>

// Methods whose exceptions are not reported: class loading raises and
// catches ClassNotFoundException in them in the normal course, also while a
// report is being made. Each is resolved as an instance method and, failing
// that, as a static one. Null slots (not in this JDK, or not bound yet)
// match nothing.
//   0  java/lang/ClassLoader.findBootstrapClass(String)
//   1  java/net/URLClassLoader$1.run()                 (JDKs up to 23)
//   2  java/net/URLClassLoader.findClass(String)
//   3  java/lang/ClassLoader.findClass(String)
//   4  jdk/internal/loader/BuiltinClassLoader.loadClass(String, boolean)  (JDK 9+)
//   5  jdk/internal/loader/BuiltinClassLoader.findClass(String)           (JDK 9+)
//   6  jdk/internal/loader/Loader.loadClass(String, boolean)              (JDK 9+)
//   7  jdk/internal/loader/Loader.findClass(String)                       (JDK 9+)
constexpr int kIgnoredExceptionMethodCount = 8;
extern jmethodID ignoredExceptionMethods[kIgnoredExceptionMethodCount];

// 1 while the lookup runs; every exception event is dropped meanwhile.
extern std::atomic<int32_t> isInitializingExceptionMethods;

// The feature release of the running Java (8, 17, 25...), 0 when unknown.
// Read from the JVMTI version before the first lookup; it tells
// which ignored methods this JDK is expected to have.
extern int32_t javaFeatureVersion;

// At VM start, when the server asks for exceptions: binds the receiver and
// the ignored methods while no event can be reported yet.
void bindExceptionCaptureAtStart(jvmtiEnv* jvmti, JNIEnv* env);

// Binds what the binding has not bound yet: the receiver
// (ExceptionGeneratedReceiver_exceptionGenerated, kept even when its class
// or method is missing) and the ignored method slots. False when a lookup
// failed for lack of stack or heap: call it again at a later event.
bool initExceptionClasses(JNIEnv* env);

// Resolves ignored method `index` of the table above into its slot. A
// missing class or method leaves the slot null: reported at every verbosity
// ("Could not load <class>" / "Could not find <class>.<name><sig>") when this
// JDK should have it, else only above verbosity 1. False, and nothing
// printed, when the lookup failed for lack of stack or heap. Leaves no Java
// exception pending.
bool ignoreMethod(JNIEnv* env, int index);

// The JVMTI Exception callback. Ends the VM when an exception event arrives
// while this thread is reporting one, or when the receiver throws, unless
// what was raised is a StackOverflowError or OutOfMemoryError: then the
// report is dropped.
void JNICALL cbException(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread, jmethodID method,
                         jlocation location, jobject exception, jmethodID catch_method,
                         jlocation catch_location);

// Tests only: forgets the lookups (the receiver binding is deleted, the slots
// cleared, the Java version unknown), so the next event binds again.
void resetExceptionCaptureForTests();
