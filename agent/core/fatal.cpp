/*
 * Each exit passes its message to the hook, if one is set, then prints to stderr and exits; a hook
 * that returns does not prevent the exit.
 */
#include "core/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
FatalHook fatalHook = nullptr;
}  // namespace

void setFatalHookForTests(FatalHook hook) { fatalHook = hook; }

void fatal_error(const char* message) {
    if (fatalHook != nullptr) fatalHook(message ? message : "");
    fputs("FATAL ERROR, ABORTING: ", stderr);
    fputs(message ? message : "", stderr);
    fputs("\n", stderr);
    exit(-1);
}

void fatal_ioerror(const char* message) {
    if (fatalHook != nullptr) {
        // The hook can change errno, which perror below still has to read.
        const int saved = errno;
        fatalHook(std::string(message ? message : "") + ": " + strerror(saved));
        errno = saved;
    }
    perror(message);
    exit(-1);
}
