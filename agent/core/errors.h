// The JVMTI error reporter and the two fatal exits.
#pragma once

#include <jvmti.h>

#include <exception>
#include <string>

// Prints "ERROR: JVMTI: <n>(<name>): <context>" for a non-zero error and
// returns; never stops the agent. context may be null.
void check_jvmti_error(jvmtiEnv* jvmti, jvmtiError error, const char* context);

// Enables one JVMTI event for all threads, reporting a failure.
void enable_event(jvmtiEnv* jvmti, jvmtiEvent event);

// Writes "FATAL ERROR, ABORTING: <message>\n" to stderr and exits with -1.
// The message is written unchanged, never taken as a format.
[[noreturn]] void fatal_error(const char* message);
[[noreturn]] inline void fatal_error(const std::string& message) { fatal_error(message.c_str()); }

// perror(message), then exit with -1.
[[noreturn]] void fatal_ioerror(const char* message);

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
