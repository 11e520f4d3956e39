// The process and the machine as the agent needs them: the agent's standard
// output, what a fatal exit needs, where things are, and the mark that one
// agent runs in this process. One file per platform implements it all
// (os_posix.cpp, os_windows.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// ---- Standard output

// Called after each line (or group of lines) the agent prints. Where the
// agent's C runtime is the VM's, its stdout is the VM's stream and nothing
// needs doing: it is flushed where the agent's phases end. On Windows the
// agent links msvcrt.dll while the VM uses the Universal C runtime: two
// stdout buffers on one handle, so each line goes out as it is printed, in
// one write, in order with the VM's own output.
void consoleLinePrinted();

// ---- A fatal exit
// Both run while the process is being ended, also with the heap exhausted
// and on threads the C++ library did not start: they allocate nothing, take
// no lock and create no thread-local storage.

// The calling thread, as a number no other live thread has.
uint64_t currentThreadNumber();

// Blocks the calling thread until the process ends.
[[noreturn]] void waitForTheEnd();

// ---- Where things are

// The full path of the agent library itself, or "" when the system does not say.
std::string agentLibraryPath();
// The user's home directory, or "" when there is none. On Windows it is in
// the form of a property value (the ANSI code page), or "~" itself when that
// code page cannot spell it: files::rootFromProperty then expands the "~"
// from the wide profile folder.
std::string homeDirectory();
// True when something exists at path (a file or a directory).
bool pathExists(const std::string& path);
// What joins the entries of a search path such as the boot class path
// (':', on Windows ';').
char pathListSeparator();

// ---- The process, as every copy of the agent library sees it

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
