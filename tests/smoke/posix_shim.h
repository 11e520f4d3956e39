// The few Windows calls of the smoke program, on a POSIX system (the musl
// builds run it in a musl process, where no JVM is at hand): LoadLibraryA
// is dlopen, GetProcAddress dlsym, and the output handle the C runtime's
// stdout, flushed at once, which the agent's lines share.
#pragma once

#include <dlfcn.h>

#include <cstdio>

using DWORD = unsigned long;
using HMODULE = void*;
using HANDLE = std::FILE*;
using FARPROC = void (*)();
constexpr int STD_OUTPUT_HANDLE = 1;

inline HANDLE GetStdHandle(int) { return stdout; }

inline bool WriteFile(HANDLE out, const char* data, DWORD size, DWORD* written, void*) {
    *written = static_cast<DWORD>(std::fwrite(data, 1, size, out));
    return std::fflush(out) == 0 && *written == size;
}

inline HMODULE LoadLibraryA(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

inline FARPROC GetProcAddress(HMODULE library, const char* name) {
    return reinterpret_cast<FARPROC>(dlsym(library, name));
}
