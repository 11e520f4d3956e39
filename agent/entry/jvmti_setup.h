// The agent's capabilities, callbacks and events: what start-up asks of the
// VM before the connection, and what the configuration decides after it.
#pragma once

#include <jvmti.h>

// The capabilities every run needs (object tags, the class hook's).
void addCapabilities(jvmtiEnv* jvmti);
// The class file load hook, VM start and exception callbacks.
void installCallbacks(jvmtiEnv* jvmti);
// What the configuration decides about capabilities and events.
void applyConfiguration(jvmtiEnv* jvmti);
// Turns the class file load hook off and gives its capability back, so that
// the VM keeps its class-data sharing or AOT cache: a run without a server.
void switchClassHookOff(jvmtiEnv* jvmti);
