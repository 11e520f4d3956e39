#include "base/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "platform/console.h"

namespace {

// stdout, stderr or an appended file: set while the agent starts.
FILE* out = stdout;
FILE* file = nullptr;

// Lines to stderr or a file go out as they are printed, so that they reach
// it in order with what the companion classes write there themselves.
void linePrinted() {
    if (out != stdout) fflush(out);
    consoleLinePrinted();
}

}  // namespace

void agent_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    linePrinted();
}

void agent_puts(const char* text) {
    fputs(text, out);
    fputc('\n', out);
    linePrinted();
}

void agent_warn(const std::string& line) {
    fflush(stdout);
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
    if (file != nullptr) {
        fprintf(file, "%s\n", line.c_str());
        fflush(file);
    }
}

std::string setAgentOutput(const char* value) {
    FILE* opened = nullptr;
    std::string reason;
    const std::string target = value != nullptr ? value : "stdout";
    if (target != "stdout" && target != "stderr") {
        // Binary: the same bytes on every platform, as the companions write.
        opened = fopen(target.c_str(), "ab");
        if (opened == nullptr) reason = strerror(errno);
    }
    fflush(out);
    if (file != nullptr) fclose(file);
    file = opened;
    out = opened != nullptr ? opened : target == "stderr" ? stderr : stdout;
    return reason;
}

FILE* agentOutputFile() { return file; }
