// The agent's diagnostics. Every line the agent prints goes through these,
// to the place agent-output names (standard output by default), so that each
// reaches it in order on every platform (see platform/os.h).
#pragma once

#include <cstdio>
#include <string>

#if defined(__GNUC__)
#define QUV_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define QUV_PRINTF_FORMAT
#endif

// printf to the agent's output.
void agent_printf(const char* format, ...) QUV_PRINTF_FORMAT;
// puts: the text and a newline.
void agent_puts(const char* text);

// Pushes out what standard output holds: at the end of each phase and after
// each class that passes the hook's filters, so that the agent's lines come
// before what Java prints next. (Lines to stderr or a file go out as they are
// printed.)
void agent_flush();

// A line for standard error, where the fatal exits write: also written to
// the agent-output file, when there is one.
void agent_warn(const std::string& line);

// Sends the agent's lines to value: "stdout", "stderr", or a file path, in
// which "%p" stands for the process id, appended to and created when absent
// (lines end with "\n" there on every platform; a file that does not end
// with one gets one first). Returns "" when done; when the file cannot be
// opened (or is a FIFO that no process reads), the reason, and the output is
// standard output. Called while the agent starts, before any other thread
// prints.
std::string setAgentOutput(const char* value);

// "stdout", "stderr" or the file's path as opened ("%p" expanded).
const char* agentOutputTarget();

// value with each "%p" replaced by the process id.
std::string withProcessId(const std::string& value);

// The file the agent's lines go to, or null when that is stdout or stderr.
FILE* agentOutputFile();
