#include "base/fatal.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "platform/os.h"

namespace {

FatalHook fatalHook = nullptr;

// Trivially destructible: read while exit() runs the static destructors.
std::atomic<bool> ending{false};
std::atomic<uint64_t> endingThread{0};

// Lets only the first fatal exit through. A thread that fails while another
// is ending the process (two loading threads on a full disk, say) waits here
// for the end: otherwise it would print a second line, and two exit() calls
// at once are undefined. The thread that is ending, failing again inside
// exit(), ends at once. Nothing here allocates: the heap may be exhausted.
void takeTheExit() {
    const uint64_t self = currentThreadNumber();
    if (!ending.exchange(true)) {
        endingThread.store(self);
        return;
    }
    if (endingThread.load() == self) std::_Exit(-1);
    waitForTheEnd();
}

}  // namespace

void setFatalHookForTests(FatalHook hook) { fatalHook = hook; }

void fatal_error(const char* message) {
    if (fatalHook != nullptr) fatalHook(message ? message : "");
    takeTheExit();
    fputs("FATAL ERROR, ABORTING: ", stderr);
    fputs(message ? message : "", stderr);
    fputs("\n", stderr);
    // An agent-output file tells where the agent ended, too.
    if (FILE* file = agentOutputFile()) {
        fprintf(file, "FATAL ERROR, ABORTING: %s\n", message ? message : "");
        fflush(file);
    }
    exit(-1);
}

void fatal_ioerror(const char* message) {
    if (fatalHook != nullptr) {
        const int saved = errno;
        fatalHook(std::string(message ? message : "") + ": " + strerror(saved));
        errno = saved;
    }
    const int error = errno;
    takeTheExit();
    errno = error;
    perror(message);
    if (FILE* file = agentOutputFile()) {
        fprintf(file, "%s: %s\n", message ? message : "", strerror(error));
        fflush(file);
    }
    exit(-1);
}
