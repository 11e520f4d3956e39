// The JVMTI error reporter; the fatal exits come with it.
#pragma once

#include <jvmti.h>

#include "base/fatal.h"

// Prints "ERROR: JVMTI: <n>(<name>): <context>" for a non-zero error and
// returns; never stops the agent. context may be null.
void check_jvmti_error(jvmtiEnv* jvmti, jvmtiError error, const char* context);

// Enables one JVMTI event for all threads, reporting a failure.
void enable_event(jvmtiEnv* jvmti, jvmtiEvent event);
