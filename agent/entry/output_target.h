// Where the agent's lines go (agent-output), chosen before the first one.
#pragma once

#include <jni.h>

// Reads agent-output with an environment of its own, since the agent's own
// comes after the banner, and sends the lines there.
void selectOutput(JavaVM* vm);

// agent-output as given, or null.
const char* outputTarget();
// True when it came from the options string: the companion classes then
// learn it from a system property set at VM start (as they do when the agent
// opened something else than the value says).
bool outputFromOptions();
