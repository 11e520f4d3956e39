#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os.h"

// Standard output on Windows: the agent's C runtime is not the VM's, so
// every line leaves the agent's stdout buffer as soon as it is printed.
void consoleLinePrinted() { fflush(stdout); }

uint64_t currentThreadNumber() { return GetCurrentThreadId(); }

void waitForTheEnd() {
    for (;;) Sleep(INFINITE);
}

namespace {

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::wstring wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0) return L"";
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

}  // namespace

std::string agentLibraryPath() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&agentLibraryPath), &module)) {
        return "";
    }
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return "";
    return utf8(path);
}

// The path a "~" stands for joins a property value, which Windows hands over
// in the ANSI code page (files::rootFromProperty decodes it from there): the
// profile folder, read wide, in that code page when it holds every letter of
// it. Otherwise the "~" stays, and rootFromProperty puts the wide folder in
// its place after decoding the rest; nothing passes through a lossy form.
std::string homeDirectory() {
    const wchar_t* home = _wgetenv(L"USERPROFILE");
    if (home == nullptr || home[0] == L'\0') return "";
    const UINT codePage = GetACP();
    BOOL lossy = FALSE;
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL* lossyOut = codePage == CP_UTF8 ? nullptr : &lossy;
    const int n = WideCharToMultiByte(codePage, flags, home, -1, nullptr, 0, nullptr, lossyOut);
    if (n <= 1 || lossy) return "~";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(codePage, flags, home, -1, &out[0], n, nullptr, lossyOut);
    if (lossy) return "~";
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

bool pathExists(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

char pathListSeparator() { return ';'; }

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
