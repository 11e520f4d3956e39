// Where things are on this machine (locations_posix.cpp, locations_windows.cpp).
#pragma once

#include <string>

// The full path of the agent library itself, or "" when the system does not say.
std::string agentLibraryPath();
// The user's home directory, or "" when there is none.
std::string homeDirectory();
// True when something exists at path (a file or a directory).
bool pathExists(const std::string& path);
