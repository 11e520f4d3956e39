// The JVMTI environment obtained at load time.
#pragma once

#include <jvmti.h>

#include <cstdint>

// Set by Agent_OnLoad; holds the capability to tag objects.
extern jvmtiEnv* globalJvmti;

// The Java feature release the VM's JVMTI version names (17 on JDK 17); 8
// for a JVMTI 1.x VM, 0 when the version cannot be had.
int32_t javaFeatureRelease(jvmtiEnv* jvmti);
