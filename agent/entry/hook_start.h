// When the class hook starts (agent-hook-start=onload|vminit) and the
// preinstrumented index (agent-preinstrumented=FILE): what lets a JVM keep
// its AOT cache under the agent. The VM drops an AOT cache whose classes are
// linked ahead of time when the hook is on in Agent_OnLoad; on at VMInit it
// keeps it, and the classes loaded from it before then are covered by the
// index of an exported class path.
#pragma once

#include <jvmti.h>

// Whether the hook waits for VMInit. The first call checks agent-hook-start
// ("quv-agent: agent-hook-start=<x> is not onload or vminit; using onload."
// for anything else); after applyHookStart it is the choice in force.
bool hookWaitsForVmInit();

// Whether an AOT cache asked for goes with the hook on at load: the VM maps
// an archive (jdk.internal.misc.CDS.isUsingArchive, JDK 24 on), which it
// does only for a cache without AOT-linked classes, or -XX:-AOTClassLinking
// trains such a cache.
bool aotCacheKept(JNIEnv* env);

// After the configuration: reads the index (its prefix checked against the
// server's), turns the hook on now when vminit cannot be had (the server sends
// core classes), and otherwise asks for VMInit.
void applyHookStart(jvmtiEnv* jvmti);

// With vminit: turns the hook on, and registers the ids of the indexed
// classes loaded before it (by name: the hook never saw their bytes).
void JNICALL cbVMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
