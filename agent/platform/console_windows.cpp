// Standard output on Windows: the agent's C runtime is not the VM's, so its
// stdout keeps no buffer of its own (a whole printf still goes out in one
// write).
#include <cstdio>

#include "platform/console.h"

void consolePrepare() { setvbuf(stdout, nullptr, _IONBF, 0); }
