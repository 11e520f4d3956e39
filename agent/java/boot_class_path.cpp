#include "java/boot_class_path.h"

#include "base/hints.h"
#include "base/output.h"
#include "base/settings.h"
#include "java/errors.h"
#include "java/jvmti_buffer.h"
#include "platform/os.h"

std::string appendCompanionClasses(jvmtiEnv* jvmti, const std::string& libraryPath) {
    std::string append;
    {
        JvmtiBuffer<char> value(jvmti);
        const jvmtiError err = jvmti->GetSystemProperty("jdk.boot.class.path.append", value.out());
        if (err == JVMTI_ERROR_NONE && value.get() != nullptr) {
            append = value.get();
        } else if (err != JVMTI_ERROR_NOT_AVAILABLE && err != JVMTI_ERROR_NONE) {
            // Whether the user's append holds them cannot be told: leave it.
            check_jvmti_error(jvmti, err, "GetSystemProperty (jdk.boot.class.path.append)");
            return "";
        }
    }
    const char* companionClass =
        runSettings().cfgObfuscation ? "quv/agentX/TracedMethods" : "quv/agent/TracedMethods";
    if (bootAppendHoldsCompanion(append, pathListSeparator(), companionClass)) return "";
    const std::string companion = companionBesideLibrary(libraryPath);
    if (companion.empty()) return "";
    const jvmtiError err = jvmti->AddToBootstrapClassLoaderSearch(companion.c_str());
    if (err != JVMTI_ERROR_NONE) {
        check_jvmti_error(jvmti, err, "AddToBootstrapClassLoaderSearch");
        return "";
    }
    if (runSettings().propVerbose > 0)
        agent_printf("quv-agent: appended the companion classes to the boot class path: %s\n",
                     companion.c_str());
    return companion;
}
