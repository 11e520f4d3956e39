#include "java/identity.h"

#include <jvmti.h>

#include <atomic>

#include <boost/thread/lock_guard.hpp>

#include "vm/errors.h"
#include "vm/jvm_state.h"
#include "base/settings.h"

std::atomic<int64_t> oidCurrent{1};

namespace {

// How many tags this agent has set; changed under oidMutex only. A request
// that finds it unchanged since before its first GetTag knows that its object
// is still untagged, and needs no second read.
std::atomic<uint64_t> tagsSet{0};

// Takes the next serial and builds the OID from it. False when the OID would
// not be a positive signed 64-bit value.
bool drawOid(int64_t* oid) {
    // Atomic arithmetic wraps: a counter at the top gives a negative serial,
    // which is refused below.
    const uint64_t serial =
        static_cast<uint64_t>(oidCurrent.fetch_add(1, std::memory_order_relaxed));
    const int32_t hostBits = cfgHostBits;
    if (hostBits < 0 || hostBits >= 63) return false;
    // The serial must fit in the 63 - hostBits bits above the host id.
    if ((serial >> (63 - hostBits)) != 0) return false;
    const int64_t value =
        static_cast<int64_t>(serial << hostBits) | static_cast<int64_t>(cfgHostId);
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
    const uint64_t seen = tagsSet.load(std::memory_order_acquire);
    jlong tag = 0;
    jvmtiError err = globalJvmti->GetTag(object, &tag);
    check_jvmti_error(globalJvmti, err, "GetTag");
    if (err != JVMTI_ERROR_NONE) return 0;
    if (tag != 0) return tag;

    // Untagged: tag it under oidMutex, so that two threads asking for one
    // object at the same moment agree on one OID.
    int64_t oid = 0;
    bool drawn = false;
    {
        boost::lock_guard<boost::recursive_mutex> lock(oidMutex);
        const uint64_t now = tagsSet.load(std::memory_order_relaxed);
        if (now != seen) {  // some object was tagged meanwhile: maybe this one
            err = globalJvmti->GetTag(object, &tag);
            check_jvmti_error(globalJvmti, err, "GetTag");
            if (err != JVMTI_ERROR_NONE) return 0;
            if (tag != 0) return tag;
        }
        drawn = drawOid(&oid);
        if (drawn) {
            err = globalJvmti->SetTag(object, oid);
            check_jvmti_error(globalJvmti, err, "SetTag");
            if (err == JVMTI_ERROR_NONE) tagsSet.store(now + 1, std::memory_order_release);
        }
    }
    // Outside the lock: the exit must not find oidMutex held.
    if (!drawn) fatal_error("OID overflow");
    return -oid;
}
