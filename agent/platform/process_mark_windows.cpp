#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/process_mark.h"

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

bool markProcessForTheAgent() {
    // The process's own environment block, which every copy of the library
    // (each with its C runtime) and every child process sees.
    const std::string self = std::to_string(currentProcessId());
    char mark[32] = {0};
    const DWORD n = GetEnvironmentVariableA(AGENT_PROCESS_MARK, mark, sizeof mark);
    if (n > 0 && n < sizeof mark && self == mark) return true;
    SetEnvironmentVariableA(AGENT_PROCESS_MARK, self.c_str());
    return false;
}

FILE* openOutputFile(const char* path, std::string* reason, bool* endsMidLine) {
    *endsMidLine = false;
    // A pipe without a server fails at once here: nothing waits.
    const bool pipe = strncmp(path, "\\\\.\\", 4) == 0;
    if (FILE* existing = pipe ? nullptr : fopen(path, "rb")) {
        if (fseek(existing, -1, SEEK_END) == 0) *endsMidLine = fgetc(existing) != '\n';
        fclose(existing);
    }
    FILE* file = fopen(path, "ab");
    if (file == nullptr) *reason = strerror(errno);
    return file;
}
