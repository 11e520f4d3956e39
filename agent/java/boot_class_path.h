// The companion classes on the boot class path without -Xbootclasspath/a:
// the agent appends the ones that came with it while the VM loads it.
#pragma once

#include <jvmti.h>

#include <string>

// Reads the VM's boot class path append ("jdk.boot.class.path.append") and,
// when no entry of it holds the companion classes (bootAppendHoldsCompanion),
// appends companionBesideLibrary(libraryPath) with
// AddToBootstrapClassLoaderSearch. At verbosity 1 and above it says so in one
// line. Returns what was appended, or "" (the user's append holds them,
// nothing lies beside the library, or the VM refused). Called in the OnLoad
// phase, before the VM has loaded a class or mapped its class-data archive.
std::string appendCompanionClasses(jvmtiEnv* jvmti, const std::string& libraryPath);
