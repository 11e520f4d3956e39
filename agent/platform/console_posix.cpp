// Standard output on POSIX systems: the agent shares the VM's C library and
// its buffered stdout, flushed where the agent's phases end.
#include "platform/console.h"

void consoleLinePrinted() {}
