// The agent's standard output as the platform needs it (console_posix.cpp,
// console_windows.cpp).
#pragma once

// Called after each line (or group of lines) the agent prints. Where the
// agent's C runtime is the VM's, its stdout is the VM's stream and nothing
// needs doing: it is flushed where the agent's phases end. On Windows the
// agent links msvcrt.dll while the VM uses the Universal C runtime: two
// stdout buffers on one handle, so each line goes out as it is printed, in
// one write, in order with the VM's own output.
void consoleLinePrinted();
