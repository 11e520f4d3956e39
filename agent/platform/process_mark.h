// The process as every copy of the agent library sees it
// (process_mark_posix.cpp, process_mark_windows.cpp).
#pragma once

#include <cstdio>
#include <string>

// This process's id.
long currentProcessId();

// The environment variable that marks a process running the agent: it
// holds the id of that process. Every copy of the library loaded into the
// process (from another path, say) sees it; a child process inherits it with
// its parent's id, which is not its own, so the child runs its agent.
constexpr const char* AGENT_PROCESS_MARK = "QUV_AGENT_LOADED_IN";

// True when another copy of the agent has marked this process already;
// otherwise marks it and returns false.
bool markProcessForTheAgent();

// Opens path for appending the agent's lines, without waiting: a FIFO that
// no process reads is refused at once. Null on failure, with *reason the
// system's or that no process reads the FIFO. *endsMidLine tells whether it
// is a regular file whose last byte is not a line end.
FILE* openOutputFile(const char* path, std::string* reason, bool* endsMidLine);
