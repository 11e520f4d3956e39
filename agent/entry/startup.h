// Agent start-up and shutdown: what Agent_OnLoad and Agent_OnUnload do.
#pragma once

#include <jni.h>

// Returns 0 when the agent is loaded, -1 when no JVMTI environment exists.
jint agentOnLoad(JavaVM* vm);
void agentOnUnload();
