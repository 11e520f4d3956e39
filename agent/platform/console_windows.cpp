// Standard output on Windows: the agent's C runtime is not the VM's, so
// every line leaves the agent's stdout buffer as soon as it is printed.
#include <cstdio>

#include "platform/console.h"

void consoleLinePrinted() { fflush(stdout); }
