// Where things are on this machine (locations_posix.cpp, locations_windows.cpp).
#pragma once

#include <string>

// The full path of the agent library itself, or "" when the system does not say.
std::string agentLibraryPath();
// The user's home directory, or "" when there is none. On Windows it is in
// the form of a property value (the ANSI code page), or "~" itself when that
// code page cannot spell it: files::rootFromProperty then expands the "~"
// from the wide profile folder.
std::string homeDirectory();
// True when something exists at path (a file or a directory).
bool pathExists(const std::string& path);
