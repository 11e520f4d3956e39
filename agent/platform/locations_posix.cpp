/*
 * Answers each location question through the C library: the dynamic loader names the file holding
 * this code, the environment or password database gives the home directory, and stat() tests a
 * path.
 */
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/locations.h"

std::string agentLibraryPath() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&agentLibraryPath), &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

std::string homeDirectory() {
    const char* home = getenv("HOME");
    // A HOME that is set but empty counts as unset.
    if (home != nullptr && home[0] != '\0') return home;
    struct passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

bool pathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
