// The two fatal exits, and the guard that keeps C++ exceptions out of the VM.
// Free of JNI. Only the entry, the class hook and the object identity (an
// OID overflow) call the exits, besides guardEntry around every callback:
// the link and the cache return their failures as values
// (link/link_failure.h), and those callers decide.
#pragma once

#include <exception>
#include <string>

// Writes "FATAL ERROR, ABORTING: <message>\n" to stderr and exits with -1.
// The message is written unchanged, never taken as a format.
[[noreturn]] void fatal_error(const char* message);
[[noreturn]] inline void fatal_error(const std::string& message) { fatal_error(message.c_str()); }

// perror(message), then exit with -1.
[[noreturn]] void fatal_ioerror(const char* message);

// Tests and fuzzers only: called with the message (or the perror text)
// before the process would end. A hook that throws turns a fatal exit into
// an exception the caller can catch; one that returns lets the exit happen.
using FatalHook = void (*)(const std::string& message);
void setFatalHookForTests(FatalHook hook);

// Runs body; a C++ exception escaping it ends the agent with a clear line
// instead of unwinding into the VM. Used by every entry point and callback.
template <typename Body>
void guardEntry(const char* where, Body&& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        fatal_error(std::string("Internal error in ") + where + ": " + e.what());
    } catch (...) {
        fatal_error(std::string("Internal error in ") + where + ": unknown exception");
    }
}
