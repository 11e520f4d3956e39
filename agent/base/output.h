// The agent's diagnostics on standard output. Every line the agent prints
// goes through these, so that each reaches the VM's output in order on every
// platform (see platform/console.h).
#pragma once

#if defined(__GNUC__)
#define QUV_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define QUV_PRINTF_FORMAT
#endif

// printf to stdout.
void agent_printf(const char* format, ...) QUV_PRINTF_FORMAT;
// puts: the text and a newline.
void agent_puts(const char* text);
