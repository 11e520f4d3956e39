// The traced-method registry: identifiers of traced methods, as the server
// sends them with instrumented classes, handed to
// quv/agent/TracedMethods.setTraced. Before VM start no Java method can be
// called, so identifiers are buffered and delivered at VM start.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <vector>

// 1 once the VM start event has been handled (set by the registry's VM-start
// transition, startDeliveryAtVmStart): Java methods can be called.
extern std::atomic<int32_t> VM_STARTED;

// Identifiers waiting for delivery, oldest first. Guarded by the registry's
// lock; read it directly only when no other thread uses the registry. Lives
// until the process ends.
extern std::vector<int32_t>& tmpTracedMethods;

// Registers ids. Once the VM has started they are delivered now, first to
// last ("Registering <n> traced methods" above verbosity 0); before that they
// are buffered ("Buffering <n> traced methods, will register later"), as they
// also are while the buffer is being delivered, so that they follow it.
// Identifiers setTraced cannot take for want of stack or heap are kept, in
// order, and delivered before those of the next registration on any thread.
// No ids registers nothing of its own but delivers those: the class hook
// registers for every class it handles. Never calls Java under the registry
// lock.
void registerTracedMethods(JNIEnv* env, std::vector<int32_t> ids);

// Delivers one identifier to setTraced (when it is bound). A Java exception
// thrown by it is described and cleared. False, with the exception cleared
// unseen, when setTraced failed for want of stack or heap (a
// StackOverflowError or OutOfMemoryError): the identifier is still to be
// delivered.
bool deliverTracedMethod(JNIEnv* env, int32_t id);

// Delivers every buffered identifier, oldest first, and empties the buffer.
// Prints "Registering <n> buffered traced methods" above verbosity 0, also
// for none.
void registerTmpTracedMethods(JNIEnv* env);

// Delivers the identifiers left waiting for want of stack or heap, if any
// (one atomic load when there are none).
void deliverWaitingTracedMethods(JNIEnv* env);

// The VM-start transition: sets VM_STARTED and takes the buffer in one step,
// then delivers it as registerTmpTracedMethods does. Identifiers registered
// by any thread from then on are delivered after the ones it registered
// before, each once (more than once only when a call failed for want of
// stack or heap after doing its work, see registerTracedMethods).
void startDeliveryAtVmStart(JNIEnv* env);

// Tests only: back to the state before VM start (VM_STARTED 0, empty buffer,
// setTraced and nativeAgentLoaded unbound; the bindings are deleted).
void resetRegistryForTests();
