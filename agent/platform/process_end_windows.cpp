/*
 * Serves the fatal exit with the Windows thread id and Sleep.
 */
#include <windows.h>

#include "platform/process_end.h"

uint64_t currentThreadNumber() { return GetCurrentThreadId(); }

void waitForTheEnd() {
    for (;;) Sleep(INFINITE);
}
