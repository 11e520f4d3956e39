#include "entry/jvmti_setup.h"

#include <cstring>
#include <string>

#include "base/hints.h"
#include "base/output.h"
#include "base/settings.h"
#include "entry/hook_start.h"
#include "entry/output_target.h"
#include "instr/class_hook.h"
#include "java/errors.h"
#include "java/exceptions.h"
#include "java/java_system.h"
#include "java/jvm_state.h"
#include "java/vm_start.h"
#include "link/connection.h"

namespace {

// At VM start, before the companion classes are told: they learn an
// agent-output given in the options string, and a user who asked for an AOT
// cache learns that it is not used.
void JNICALL cbVMStartEntry(jvmtiEnv* jvmti, JNIEnv* env) {
    guardEntry("VMStart", [&] {
        // Also what the agent made of it: the file with "%p" expanded, or
        // standard output in place of a FIFO that nobody reads.
        if (outputTarget() != nullptr &&
            (outputFromOptions() || strcmp(outputTarget(), agentOutputTarget()) != 0))
            setJavaSystemProperty(env, "agent-output", agentOutputTarget());
        // AOT caches came with JDK 24: older VMs need not be asked. Without
        // a server (the class hook off) the VM uses it.
        const std::string aot = javaFeatureRelease(jvmti) >= 24 && gSocket != nullptr
                                    ? aotCacheArgument(vmInputArguments(env))
                                    : "";
        if (!aot.empty() && !hookWaitsForVmInit() && !aotCacheKept(env)) {
            // Not named when it was asked for and the server's configuration refused it.
            const char* const hookStart = runSettings().propHookStart;
            const bool vmInitRefused = hookStart != nullptr && strcmp(hookStart, "vminit") == 0;
            agent_printf(
                "quv-agent: %s is given, but the VM cannot use an AOT cache while the "
                "agent's class file load hook is on (nor the default CDS archive): "
                "start-up is slower.%s\n",
                aot.c_str(),
                vmInitRefused ? "" : " agent-hook-start=vminit keeps it (docs/aot.md).");
        }
    });
    cbVMStart(jvmti, env);
}

}  // namespace

void addCapabilities(jvmtiEnv* jvmti) {
    jvmtiCapabilities caps;
    memset(&caps, 0, sizeof caps);
    check_jvmti_error(jvmti, jvmti->GetCapabilities(&caps), "GetCapabilities");
    caps.can_tag_objects = 1;
    caps.can_generate_all_class_hook_events = 1;
    // can_generate_exception_events is added after the configuration, and only
    // when the server asks for exceptions: merely holding it makes every
    // caught exception in compiled code deoptimise its frame.
    check_jvmti_error(jvmti, jvmti->AddCapabilities(&caps), "AddCapabilities");
}

void installCallbacks(jvmtiEnv* jvmti) {
    jvmtiEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.ClassFileLoadHook = &cbClassFileLoadHook;
    callbacks.VMStart = &cbVMStartEntry;
    callbacks.Exception = &cbException;
    callbacks.VMInit = &cbVMInit;
    check_jvmti_error(jvmti, jvmti->SetEventCallbacks(&callbacks, sizeof callbacks),
                      "SetEventCallbacks");
}

void applyConfiguration(jvmtiEnv* jvmti) {
    if (runSettings().cfgCaptureExceptions != 0) {
        jvmtiCapabilities caps;
        memset(&caps, 0, sizeof caps);
        caps.can_generate_exception_events = 1;
        check_jvmti_error(jvmti, jvmti->AddCapabilities(&caps), "AddCapabilities");
        enable_event(jvmti, JVMTI_EVENT_EXCEPTION);
    }
    // Since JDK 9 classes of the primordial phase (java/lang/Object, String
    // and the rest of the early core) reach the hook only with this
    // capability. It costs class-data sharing, so take it only when the
    // server wants core classes.
    if (runSettings().cfgSkipCoreClasses == 0) {
        jvmtiCapabilities potential;
        memset(&potential, 0, sizeof potential);
        if (jvmti->GetPotentialCapabilities(&potential) == JVMTI_ERROR_NONE &&
            potential.can_generate_early_class_hook_events) {
            jvmtiCapabilities caps;
            memset(&caps, 0, sizeof caps);
            caps.can_generate_early_class_hook_events = 1;
            check_jvmti_error(jvmti, jvmti->AddCapabilities(&caps), "AddCapabilities");
        }
    }
}

void switchClassHookOff(jvmtiEnv* jvmti) {
    check_jvmti_error(
        jvmti,
        jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr),
        "SetEventNotificationMode");
    jvmtiCapabilities caps;
    memset(&caps, 0, sizeof caps);
    caps.can_generate_all_class_hook_events = 1;
    check_jvmti_error(jvmti, jvmti->RelinquishCapabilities(&caps), "RelinquishCapabilities");
}
