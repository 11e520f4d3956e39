// Exception capture: reports thrown exceptions to the companion receiver,
// quv/agent/ExceptionGeneratedReceiver.exceptionGenerated.
//
// The receiver and the methods whose exceptions are never reported are
// looked up lazily, by the first exception event after VM start, once per
// process. Events raised while that lookup runs (also by the lookup itself)
// are dropped.
#pragma once

#include <jvmti.h>

#include <atomic>
#include <cstdint>

// Methods whose exceptions are not reported: class loading raises and
// catches them in the normal course, also while a report is being made.
// Null slots (not found, or not bound yet) match nothing.
//   0  java/lang/ClassLoader.findBootstrapClass(String)
//   1  java/net/URLClassLoader$1.run()
//   2  java/net/URLClassLoader.findClass(String)
extern jmethodID ignoredExceptionMethods[3];

// 1 while the lazy lookup runs; every exception event is dropped meanwhile.
extern std::atomic<int32_t> isInitializingExceptionMethods;

// Binds the receiver (ExceptionGeneratedReceiver_exceptionGenerated, kept
// even when its class or method is missing) and fills the three ignored
// method slots.
void initExceptionClasses(JNIEnv* env);

// Looks className.methodName(signature) up and stores its id, or null when
// the class or the method cannot be found, in ignoredExceptionMethods[index].
// A failed lookup is reported and leaves no Java exception pending.
void ignoreMethod(JNIEnv* env, int index, char* className, char* methodName, char* signature);

// The JVMTI Exception callback. Ends the VM when an exception event arrives
// while this thread is reporting one, or when the receiver throws.
void JNICALL cbException(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jthread thread, jmethodID method,
                         jlocation location, jobject exception, jmethodID catch_method,
                         jlocation catch_location);

// Tests only: forgets the lookups (the receiver binding is deleted, the slots
// cleared), so the next event binds again.
void resetExceptionCaptureForTests();
