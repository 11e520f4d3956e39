#include "java/identity.h"

#include <jvmti.h>

#include <boost/thread/lock_guard.hpp>

#include "vm/errors.h"
#include "vm/jvm_state.h"
#include "base/settings.h"

int64_t oidCurrent = 1;

namespace {

// Takes the next serial (under oidMutex) and builds the OID from it. False
// when the OID would not be a positive signed 64-bit value.
bool drawOid(int64_t* oid) {
    uint64_t serial;
    {
        boost::lock_guard<boost::recursive_mutex> lock(oidMutex);
        serial = static_cast<uint64_t>(oidCurrent);
        // Unsigned step: a counter at the top wraps to a negative serial,
        // which is refused below, instead of overflowing.
        oidCurrent = static_cast<int64_t>(serial + 1);
    }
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
    jlong tag = 0;
    jvmtiError err = globalJvmti->GetTag(object, &tag);
    check_jvmti_error(globalJvmti, err, "GetTag");
    if (err != JVMTI_ERROR_NONE) return 0;
    if (tag != 0) return tag;

    // Untagged: draw and store under oidMutex, reading the tag once more so
    // that two threads asking at the same moment agree on one OID.
    int64_t oid = 0;
    bool overflow = false;
    {
        boost::lock_guard<boost::recursive_mutex> lock(oidMutex);
        err = globalJvmti->GetTag(object, &tag);
        check_jvmti_error(globalJvmti, err, "GetTag");
        if (err != JVMTI_ERROR_NONE) return 0;
        if (tag != 0) return tag;
        overflow = !drawOid(&oid);
        if (!overflow) {
            err = globalJvmti->SetTag(object, oid);
            check_jvmti_error(globalJvmti, err, "SetTag");
        }
    }
    // Outside the lock: the exit must not find oidMutex held.
    if (overflow) fatal_error("OID overflow");
    return -oid;
}
