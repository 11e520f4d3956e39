// Object identities (OIDs) kept in JVMTI tags.
//
// An OID is a serial number shifted above cfgHostBits with cfgHostId in the
// low bits, so identities from different hosts never collide. The tag of an
// object holds its OID once one was drawn for it.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>

// The next serial to draw; starts at 1.
extern std::atomic<int64_t> oidCurrent;

// A new OID: the next serial shifted above cfgHostBits, or-ed with cfgHostId.
// Ends the agent with "OID overflow" when the result does not fit in a
// positive 64-bit value.
int64_t getNextOid();

// ObjectIdentity.get: the object's OID when it has one; otherwise a new OID
// is stored in its tag and returned negated, one per object however many
// threads ask at once. 0 when the tag cannot be read.
jlong objectIdentityGet(JNIEnv* env, jobject object);
