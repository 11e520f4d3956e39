// The lines that help where a newcomer gets stuck: what to give the VM for
// the companion classes, a '~' in a path, an AOT cache the agent costs.
#pragma once

#include <string>
#include <vector>

// The name of the companion classes' jar, beside the agent library.
extern const char* const COMPANION_JAR;

// The line printed when the companion classes are not found: the
// -Xbootclasspath/a: to give, with the jar beside libraryPath (or the build
// tree's java/companion beside it) when that exists, else in general terms.
std::string companionHint(const std::string& libraryPath);

// path with a leading "~" or "~/" replaced by home. *expanded tells whether
// it was; "~user/..." and an empty home are left as they are.
std::string expandHome(const std::string& path, const std::string& home, bool* expanded);

// The first VM argument that asks for an AOT cache (-XX:AOTCache=...,
// -XX:AOTCacheOutput=..., -XX:AOTMode=... other than off), or "".
std::string aotCacheArgument(const std::vector<std::string>& vmArguments);
