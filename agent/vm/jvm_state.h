// The JVMTI environment obtained at load time.
#pragma once

#include <jvmti.h>

// Set by Agent_OnLoad; holds the capability to tag objects.
extern jvmtiEnv* globalJvmti;
