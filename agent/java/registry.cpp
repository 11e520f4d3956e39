#include "java/registry.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/output.h"
#include "base/settings.h"
#include "java/jniutils.h"

// Never destroyed, like the lock below: a fatal exit (exit() runs static
// destructors) may come while other threads still buffer identifiers.
std::atomic<int32_t> VM_STARTED{0};
std::vector<int32_t>& tmpTracedMethods = *new std::vector<int32_t>();

namespace {

// Guards tmpTracedMethods and draining, so that testing VM_STARTED and
// appending, and setting VM_STARTED and taking the buffer, are each one step.
//
// It is never held while calling into Java. A Java call can load or
// initialise classes; another thread may hold a class-initialisation lock that
// such a call waits for while it sits in the class load hook waiting for this
// lock to register its own identifiers: both would wait forever. So
// identifiers are always copied out under the lock and delivered after it.
std::mutex& registryLock = *new std::mutex();

// True while one thread delivers buffered identifiers. Until it finds the
// buffer empty, identifiers of every thread (the delivering one included,
// when a delivery loads classes) still go to the buffer and it delivers them
// in turn: delivered directly, they could overtake earlier ones of their
// thread still waiting in its batch.
bool draining = false;

// Set while identifiers wait in the buffer after VM start: setTraced could
// not take them for want of stack or heap (a program that loads classes at
// the end of a deep recursion). The next registration on any thread
// delivers them first. Trivially destructible, like the flags above.
std::atomic<bool> waitingAfterStart{false};

void printBufferedCount(size_t n) {
    if (runSettings().propVerbose > 0) {
        agent_printf("Registering %d buffered traced methods\n", static_cast<int>(n));
        agent_flush();  // before the lines the Java side prints for them
    }
}

// Takes the buffer for delivery. False when another thread is delivering it
// already: that thread also delivers what is buffered now.
bool takeBuffer(bool start, std::vector<int32_t>* batch) {
    std::lock_guard<std::mutex> guard(registryLock);
    if (start) VM_STARTED = 1;
    if (draining) return false;
    draining = true;
    batch->swap(tmpTracedMethods);
    return true;
}

// Puts identifiers setTraced could not take back in front of the buffer
// (they are older than anything buffered since) for a later delivery; a
// drain that stops here ends in the same step.
void putBack(const int32_t* first, const int32_t* last, bool endDrain) {
    std::lock_guard<std::mutex> guard(registryLock);
    tmpTracedMethods.insert(tmpTracedMethods.begin(), first, last);
    waitingAfterStart = true;
    if (endDrain) draining = false;
}

// Delivers ids until setTraced cannot take one for want of stack or heap;
// returns how many it delivered.
size_t deliver(JNIEnv* env, const int32_t* ids, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!deliverTracedMethod(env, ids[i])) return i;
    }
    return count;
}

// Delivers batch, then whatever was buffered meanwhile, until the buffer is
// found empty; from then on registerTracedMethods delivers directly. What
// setTraced cannot take goes back to the buffer, and the delivery stops.
void drain(JNIEnv* env, std::vector<int32_t> batch) {
    for (;;) {
        printBufferedCount(batch.size());
        const size_t done = deliver(env, batch.data(), batch.size());
        if (done < batch.size()) {
            putBack(batch.data() + done, batch.data() + batch.size(), true);
            return;
        }
        batch.clear();
        std::lock_guard<std::mutex> guard(registryLock);
        if (tmpTracedMethods.empty()) {
            draining = false;
            waitingAfterStart = false;
            return;
        }
        batch.swap(tmpTracedMethods);
    }
}

void deliverBuffered(JNIEnv* env, bool start) {
    std::vector<int32_t> batch;
    if (takeBuffer(start, &batch)) drain(env, std::move(batch));
}

}  // namespace

void registerTracedMethods(JNIEnv* env, std::vector<int32_t> ids) {
    if (ids.empty()) {
        deliverWaitingTracedMethods(env);
        return;
    }

    const int count = static_cast<int>(ids.size());
    bool direct, waiting;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        waiting = waitingAfterStart.load(std::memory_order_relaxed) && !draining;
        direct = VM_STARTED.load() != 0 && !draining && !waiting;
        if (!direct) tmpTracedMethods.insert(tmpTracedMethods.end(), ids.begin(), ids.end());
    }
    if (waiting) {  // after the ones waiting, in turn
        deliverBuffered(env, false);
        return;
    }
    if (!direct) {
        if (runSettings().propVerbose > 0)
            agent_printf("Buffering %d traced methods, will register later\n", count);
        return;
    }
    if (runSettings().propVerbose > 0) {
        agent_printf("Registering %d traced methods\n", count);
        agent_flush();
    }
    const size_t done = deliver(env, ids.data(), ids.size());
    if (done < ids.size()) putBack(ids.data() + done, ids.data() + ids.size(), false);
}

bool deliverTracedMethod(JNIEnv* env, int32_t id) {
    if (TracedMethods_setTraced != nullptr) {
        TracedMethods_setTraced->invoke(env, static_cast<jint>(id));
        // Never let it leak into the class load that sent the identifier.
        if (env->ExceptionCheck()) {
            jthrowable pending = takePendingException(env);
            if (isOutOfStackOrHeap(env, pending)) {
                env->DeleteLocalRef(pending);
                return false;
            }
            env->Throw(pending);
            env->ExceptionDescribe();
            env->ExceptionClear();
            env->DeleteLocalRef(pending);
        }
    }
    if (runSettings().propVerbose > 2) agent_printf("Registered traced method: %d\n", id);
    return true;
}

void registerTmpTracedMethods(JNIEnv* env) { deliverBuffered(env, false); }

void deliverWaitingTracedMethods(JNIEnv* env) {
    if (env != nullptr && waitingAfterStart.load(std::memory_order_relaxed))
        deliverBuffered(env, false);
}

void startDeliveryAtVmStart(JNIEnv* env) { deliverBuffered(env, true); }

void resetRegistryForTests() {
    std::lock_guard<std::mutex> guard(registryLock);
    tmpTracedMethods.clear();
    draining = false;
    waitingAfterStart = false;
    resetOutOfStackOrHeapForTests();
    VM_STARTED = 0;
    delete TracedMethods_setTraced;
    TracedMethods_setTraced = nullptr;
    delete QUV_enable;
    QUV_enable = nullptr;
}
