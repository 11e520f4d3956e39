/*
 * Defines the shared JVMTI environment pointer, null until agentOnLoad sets it.
 */
#include "core/jvm_state.h"

jvmtiEnv* globalJvmti = nullptr;
