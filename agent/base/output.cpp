#include "base/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "platform/os.h"

namespace {

// stdout, stderr or an appended file: set while the agent starts.
FILE* out = stdout;
FILE* file = nullptr;
std::string target = "stdout";  // where the lines go, %p expanded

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

void agent_flush() { fflush(stdout); }

void agent_warn(const std::string& line) {
    fflush(stdout);
    fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
    if (file != nullptr) {
        fprintf(file, "%s\n", line.c_str());
        fflush(file);
    }
}

std::string withProcessId(const std::string& value) {
    std::string expanded;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == 'p') {
            expanded += std::to_string(currentProcessId());
            ++i;
        } else {
            expanded += value[i];
        }
    }
    return expanded;
}

std::string setAgentOutput(const char* value) {
    FILE* opened = nullptr;
    std::string reason;
    std::string wanted = value != nullptr ? withProcessId(value) : "stdout";
    if (wanted != "stdout" && wanted != "stderr") {
        // Binary: the same bytes on every platform, as the companions write.
        bool endsMidLine = false;
        opened = openOutputFile(wanted.c_str(), &reason, &endsMidLine);
        // Appended lines start on a line of their own.
        if (opened != nullptr && endsMidLine) fputc('\n', opened);
        if (opened == nullptr) wanted = "stdout";
    }
    fflush(out);
    if (file != nullptr) fclose(file);
    file = opened;
    target = wanted;
    out = opened != nullptr ? opened : target == "stderr" ? stderr : stdout;
    return reason;
}

const char* agentOutputTarget() { return target.c_str(); }

FILE* agentOutputFile() { return file; }
