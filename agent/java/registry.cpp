#include "java/registry.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "core/output.h"
#include "core/settings.h"
#include "java/jniutils.h"

// Never destroyed, like the lock below: a fatal exit (exit() runs static
// destructors) may come while other threads still buffer identifiers.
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

void printBufferedCount(size_t n) {
    if (propVerbose > 0) {
        agent_printf("Registering %d buffered traced methods\n", static_cast<int>(n));
        fflush(stdout);  // before the lines the Java side prints for them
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

// Delivers batch, then whatever was buffered meanwhile, until the buffer is
// found empty; from then on registerTracedMethods delivers directly.
void drain(JNIEnv* env, std::vector<int32_t> batch) {
    for (;;) {
        printBufferedCount(batch.size());
        for (int32_t id : batch) registerTracedMethod(env, id);
        batch.clear();
        std::lock_guard<std::mutex> guard(registryLock);
        if (tmpTracedMethods.empty()) {
            draining = false;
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

void registerTracedMethods(JNIEnv* env, int32_t count, int32_t* ids) {
    std::unique_ptr<int32_t[]> owned(ids);
    if (count <= 0 || ids == nullptr) return;

    bool direct;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        direct = VM_STARTED.load() != 0 && !draining;
        if (!direct) tmpTracedMethods.insert(tmpTracedMethods.end(), ids, ids + count);
    }
    if (!direct) {
        if (propVerbose > 0)
            agent_printf("Buffering %d traced methods, will register later\n", count);
        return;
    }
    if (propVerbose > 0) {
        agent_printf("Registering %d traced methods\n", count);
        fflush(stdout);
    }
    for (int32_t i = 0; i < count; i++) registerTracedMethod(env, ids[i]);
}

void registerTracedMethod(JNIEnv* env, int32_t id) {
    if (TracedMethods_setTraced != nullptr) {
        TracedMethods_setTraced->invoke(env, static_cast<jint>(id));
        // Never let it leak into the class load that sent the identifier.
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            env->ExceptionClear();
        }
    }
    if (propVerbose > 2) agent_printf("Registered traced method: %d\n", id);
}

void registerTmpTracedMethods(JNIEnv* env) { deliverBuffered(env, false); }

void startDirectRegistration(JNIEnv* env) { deliverBuffered(env, true); }

void resetRegistryForTests() {
    std::lock_guard<std::mutex> guard(registryLock);
    tmpTracedMethods.clear();
    draining = false;
    VM_STARTED = 0;
    delete TracedMethods_setTraced;
    TracedMethods_setTraced = nullptr;
    delete QUV_enable;
    QUV_enable = nullptr;
}
