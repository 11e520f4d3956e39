#include "instr/filters.h"

#include <cstring>

#include "base/settings.h"

namespace {

template <size_t N>
bool startsWith(const char* name, const char (&prefix)[N]) {
    // N counts the terminating null: "java/" gives 6, so five characters are compared.
    return strncmp(name, prefix, N - 1) == 0;
}

}  // namespace

bool isClassSelected(const char* name) {
    if (runSettings().cfgObfuscation == 0 ? startsWith(name, "quv/agent/")
                                          : startsWith(name, "quv/agentX/")) {
        return false;
    }
    if (runSettings().cfgDebugQUV != 0) return startsWith(name, "quv/") || startsWith(name, "zz/");
    if (runSettings().cfgSkipCoreClasses != 0) {
        return !(startsWith(name, "java/") || startsWith(name, "sun/") ||
                 startsWith(name, "com/sun/"));
    }
    return true;
}
