#include "base/output.h"

#include <cstdarg>
#include <cstdio>

#include "platform/console.h"

void agent_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    consoleLinePrinted();
}

void agent_puts(const char* text) {
    puts(text);
    consoleLinePrinted();
}
