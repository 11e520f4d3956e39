// The lines that help where a newcomer gets stuck: what to give the VM for
// the companion classes, a '~' in a path, an AOT cache the agent costs.
#pragma once

#include <string>
#include <vector>

// The name of the companion classes' jar, beside the agent library.
extern const char* const COMPANION_JAR;

// The companion classes that came with the agent library at libraryPath:
// the release's jar beside it, else a build tree's java/companion beside it,
// else the jar in lib/ beside the library's bin/ (Windows). "" when none of
// them exists.
std::string companionBesideLibrary(const std::string& libraryPath);

// True when an entry of append (a boot class path append, entries joined by
// listSeparator) holds the companion classes: a file named COMPANION_JAR, or
// a directory holding companionClass ("quv/agent/TracedMethods") as a class
// file. A jar of another name counts as not holding them.
bool bootAppendHoldsCompanion(const std::string& append, char listSeparator,
                              const std::string& companionClass);

// The line printed when the companion classes are not found: the
// -Xbootclasspath/a: to give, with companionBesideLibrary when there is one,
// else in general terms.
std::string companionHint(const std::string& libraryPath);

// path with a leading "~" or "~/" replaced by home. *expanded tells whether
// it was; "~user/..." and an empty home are left as they are.
std::string expandHome(const std::string& path, const std::string& home, bool* expanded);

// The first VM argument that asks for an AOT cache (-XX:AOTCache=...,
// -XX:AOTCacheOutput=..., -XX:AOTMode=... other than off), or "".
std::string aotCacheArgument(const std::vector<std::string>& vmArguments);
