#include "java/identity.h"

#include <jvmti.h>

#include <atomic>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <thread>

#include "base/settings.h"
#include "java/errors.h"
#include "java/jvm_state.h"

std::atomic<int64_t> oidCurrent{1};

namespace {

// Queues the requests for new objects that meet another being tagged (the OID
// counter itself is atomic). Never destroyed: a fatal exit can happen while
// it is held.
boost::recursive_mutex& oidMutex = *new boost::recursive_mutex();

// Twice the number of tags this agent has set; odd while one is being set.
// A request that moves it from the value it read before its GetTag to odd
// knows that its object is still untagged and that no other tag can be set
// until it stores the next even value.
std::atomic<uint64_t> tagging{0};

bool readTag(jobject object, jlong* tag) {
    const jvmtiError err = globalJvmti->GetTag(object, tag);
    check_jvmti_error(globalJvmti, err, "GetTag");
    return err == JVMTI_ERROR_NONE;
}

// Takes the next serial and builds the OID from it. False when the OID would
// not be a positive signed 64-bit value.
bool drawOid(int64_t* oid) {
    // Atomic arithmetic wraps: a counter at the top gives a negative serial,
    // which is refused below.
    const uint64_t serial =
        static_cast<uint64_t>(oidCurrent.fetch_add(1, std::memory_order_relaxed));
    const int32_t hostBits = runSettings().cfgHostBits;
    if (hostBits < 0 || hostBits >= 63) return false;
    // The serial must fit in the 63 - hostBits bits above the host id.
    if ((serial >> (63 - hostBits)) != 0) return false;
    const int64_t value =
        static_cast<int64_t>(serial << hostBits) | static_cast<int64_t>(runSettings().cfgHostId);
    if (value < 0) return false;  // a negative host id sets the sign bit
    *oid = value;
    return true;
}

}  // namespace

int64_t getNextOid() {
    int64_t oid = 0;
    if (!drawOid(&oid)) fatal_error("OID overflow");
    return oid;
}

jlong objectIdentityGet(JNIEnv*, jobject object) {
    const uint64_t before = tagging.load(std::memory_order_acquire);
    uint64_t seen = before;
    jlong tag = 0;
    if (!readTag(object, &tag)) return 0;
    if (tag != 0) return tag;

    // Alone, the claim succeeds at once. Otherwise wait in turn under
    // oidMutex and read the tag again whenever another was set meanwhile, so
    // that two threads asking for one object at the same moment agree on one
    // OID.
    boost::unique_lock<boost::recursive_mutex> turn(oidMutex, boost::defer_lock);
    if ((seen & 1) != 0 ||
        !tagging.compare_exchange_strong(seen, seen + 1, std::memory_order_acq_rel)) {
        turn.lock();
        uint64_t readAfter = before;  // the value the tag was last read after
        for (;;) {
            const uint64_t now = tagging.load(std::memory_order_acquire);
            if ((now & 1) != 0) {
                std::this_thread::yield();
                continue;
            }
            if (now != readAfter) {
                if (!readTag(object, &tag)) return 0;
                if (tag != 0) return tag;
                readAfter = now;
            }
            seen = now;
            if (tagging.compare_exchange_strong(seen, now + 1, std::memory_order_acq_rel)) break;
        }
    }
    int64_t oid = 0;
    const bool drawn = drawOid(&oid);
    if (drawn) check_jvmti_error(globalJvmti, globalJvmti->SetTag(object, oid), "SetTag");
    tagging.store(seen + 2, std::memory_order_release);
    if (turn.owns_lock()) turn.unlock();
    // Outside the lock: the exit must not find oidMutex held.
    if (!drawn) fatal_error("OID overflow");
    return -oid;
}
