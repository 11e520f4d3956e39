/*
 * Answers the location questions through the wide-character Windows API and converts to and from
 * UTF-8 at the edges, so names outside the ANSI code page survive.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "platform/locations.h"

namespace {

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The length -1 makes the count include the terminating null: "abc" gives 4, while 1 is empty
    // text and 0 a failure.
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
    // This function's own address picks out the module; the reference count is unchanged, so there
    // is nothing to free.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&agentLibraryPath), &module)) {
        return "";
    }
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH + 1);
    // A path that does not fit returns the full buffer size, MAX_PATH + 1.
    if (n == 0 || n > MAX_PATH) return "";
    return utf8(path);
}

std::string homeDirectory() {
    const wchar_t* home = _wgetenv(L"USERPROFILE");
    return home != nullptr ? utf8(home) : "";
}

bool pathExists(const std::string& path) {
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}
