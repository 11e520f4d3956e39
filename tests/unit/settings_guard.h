// Saves the process-wide settings a test may change and restores them.
#pragma once

#include "base/settings.h"

// Copies a fixed set of process-wide settings when constructed and writes them back when
// destroyed, so a test can change them freely while a guard is in scope. Nested guards unwind in
// reverse order, each restoring the values it found.
class SettingsGuard {
  public:
    SettingsGuard()
        : verbose_(propVerbose),
          cachePath_(propCachePath),
          hostId_(cfgHostId),
          skipCore_(cfgSkipCoreClasses),
          capture_(cfgCaptureExceptions),
          hostBits_(cfgHostBits),
          obfuscation_(cfgObfuscation),
          debugQuv_(cfgDebugQUV),
          workingSet_(cfgWorkingSet),
          structDbId_(cfgStructDbId),
          prefix_(classCachePrefix) {}

    ~SettingsGuard() {
        propVerbose = verbose_;
        propCachePath = cachePath_;
        cfgHostId = hostId_;
        cfgSkipCoreClasses = skipCore_;
        cfgCaptureExceptions = capture_;
        cfgHostBits = hostBits_;
        cfgObfuscation = obfuscation_;
        cfgDebugQUV = debugQuv_;
        cfgWorkingSet = workingSet_;
        cfgStructDbId = structDbId_;
        classCachePrefix = prefix_;
    }

    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;

  private:
    int32_t verbose_;
    // Only the pointer is kept, not the text: a string overwritten or freed while the guard lives
    // does not come back.
    char* cachePath_;
    int32_t hostId_, skipCore_, capture_, hostBits_, obfuscation_, debugQuv_;
    char* workingSet_;
    char* structDbId_;
    char* prefix_;
};
