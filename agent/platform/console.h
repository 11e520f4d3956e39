// The agent's standard output as the platform needs it (console_posix.cpp,
// console_windows.cpp).
#pragma once

// Called first thing in Agent_OnLoad. Where the agent's C runtime is the
// VM's, its stdout is the VM's stream and stays as it is. On Windows the
// agent links msvcrt.dll while the VM uses the Universal C runtime: two
// stdout buffers on one handle, so the agent's is made unbuffered and every
// line it prints reaches the handle when it is printed, in order with the
// VM's own output.
void consolePrepare();
