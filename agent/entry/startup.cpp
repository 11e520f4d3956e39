#include "entry/startup.h"

#include <jvmti.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/output.h"
#include "cache/cache_rules.h"
#include "cache/cache_writer.h"
#include "base/settings.h"
#include "entry/connect.h"
#include "instr/class_hook.h"
#include "java/exceptions.h"
#include "java/vm_start.h"
#include "link/connection.h"
#include "platform/jvmti_version.h"
#include "vm/errors.h"
#include "vm/jvm_state.h"

namespace {

char* noName = const_cast<char*>("no-name");

void readVerbosity(jvmtiEnv* jvmti) {
    jvmtiError err = jvmti->GetSystemProperty("agent-verbose", &_propVerbose);
    if (err == JVMTI_ERROR_NOT_AVAILABLE) {
        propVerbose = 0;
        agent_puts("agent-verbose property not specified, going silent.");
        return;
    }
    check_jvmti_error(jvmti, err, "GetSystemProperty (agent-verbose)");
    if (_propVerbose == nullptr) {
        propVerbose = 0;  // unreadable and no text: silent
        return;
    }
    propVerbose = atoi(_propVerbose);
    agent_printf("Property: agent-verbose=%d\n", propVerbose);
}

// Reads one property into *out. Returns the JVMTI result; reports any error
// except NOT_AVAILABLE unless reportAbsent is set.
jvmtiError readProperty(jvmtiEnv* jvmti, const char* name, const char* context, bool reportAbsent,
                        char** out) {
    char* value = nullptr;
    jvmtiError err = jvmti->GetSystemProperty(name, &value);
    if (err != JVMTI_ERROR_NONE) {
        if (reportAbsent || err != JVMTI_ERROR_NOT_AVAILABLE)
            check_jvmti_error(jvmti, err, context);
        return err;
    }
    *out = value;
    if (propVerbose > 0) agent_printf("Property: %s=%s\n", name, value);
    return err;
}

// The largest time-out whose milliseconds a wait can still count.
constexpr long MAX_TIMEOUT_SECONDS = 2147483;

// "agent-timeout": whole seconds, 0 for no limit. Anything else is reported
// and the default stays.
void readTimeout(jvmtiEnv* jvmti) {
    char* text = nullptr;
    if (readProperty(jvmti, "agent-timeout", "GetSystemProperty (agent-timeout)", false, &text) !=
            JVMTI_ERROR_NONE ||
        text == nullptr) {
        return;
    }
    char* end = text;
    errno = 0;
    long seconds = text[0] >= '0' && text[0] <= '9' ? strtol(text, &end, 10) : -1;
    if (*end != '\0' || errno != 0 || seconds < 0 || seconds > MAX_TIMEOUT_SECONDS) {
        agent_printf(
            "ERROR: agent-timeout=%s is not a number of seconds from 0 to %ld; using %d.\n", text,
            MAX_TIMEOUT_SECONDS, static_cast<int>(propTimeout));
        return;
    }
    propTimeout = static_cast<int32_t>(seconds);
}

void readProperties(jvmtiEnv* jvmti) {
    readVerbosity(jvmti);
    readProperty(jvmti, "collector-host", "GetSystemProperty (collector-host)", true, &propHost);
    readProperty(jvmti, "agent-cache-path", "GetSystemProperty (agent-cache-path)", false,
                 &propCachePath);
    // An empty path would put the cache at the file system's root: no cache.
    if (propCachePath != nullptr && propCachePath[0] == '\0') propCachePath = nullptr;
    if (propCachePath != nullptr && !cacheRootHoldsAnEntry(propCachePath)) {
        agent_printf(
            "The class cache path is too long to hold any class: %s; the program goes on without "
            "the class cache\n",
            propCachePath);
        propCachePath = nullptr;
    }
    if (readProperty(jvmti, "client-name", "GetSystemProperty (client-name)", false,
                     &propClientName) != JVMTI_ERROR_NONE) {
        propClientName = noName;
    }
    readProperty(jvmti, "collector-port", "GetSystemProperty (collector-port)", true, &propPort);
    readTimeout(jvmti);
}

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
    callbacks.VMStart = &cbVMStart;
    callbacks.Exception = &cbException;
    check_jvmti_error(jvmti, jvmti->SetEventCallbacks(&callbacks, sizeof callbacks),
                      "SetEventCallbacks");
}

// What the configuration decides about capabilities and events.
void applyConfiguration(jvmtiEnv* jvmti) {
    if (cfgCaptureExceptions != 0) {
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
    if (cfgSkipCoreClasses == 0) {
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

}  // namespace

jint agentOnLoad(JavaVM* vm) {
    agent_puts("Loading BCI agent - v2.3");
    if (cfgDebugQUV == 1) agent_puts(">>>>WARNING hard filtering for debugging QUV is on ");
    if (cfgObfuscation == 1)
        agent_puts(">>>>WARNING obfuscation form agent package to agentX is considered ");
    fflush(stdout);

    jvmtiEnv* jvmti = nullptr;
    jint rc = vm->GetEnv(reinterpret_cast<void**>(&jvmti), QUV_JVMTI_VERSION);
    if (rc != 0) {
        fprintf(stderr, "ERROR: Unable to create jvmtiEnv, GetEnv failed, error=%d\n",
                static_cast<int>(rc));
        return -1;
    }
    globalJvmti = jvmti;

    readProperties(jvmti);
    if (propCachePath != nullptr) startCacheWriter();
    addCapabilities(jvmti);
    installCallbacks(jvmti);
    enable_event(jvmti, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK);
    enable_event(jvmti, JVMTI_EVENT_VM_START);

    bciConnect(propHost, propPort, propClientName);
    bciConfigure();
    applyConfiguration(jvmti);

    fflush(stdout);
    return 0;
}

void agentOnUnload() {
    sendFlushMessage();
    stopCacheWriter();
}
