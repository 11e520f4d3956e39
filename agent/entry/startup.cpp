#include "entry/startup.h"

#include <jvmti.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/hints.h"
#include "base/hook_counts.h"
#include "base/options.h"
#include "base/output.h"
#include "base/settings.h"
#include "base/version.h"
#include "cache/cache_rules.h"
#include "cache/cache_writer.h"
#include "cache/class_cache.h"
#include "cache/run_totals.h"
#include "entry/connect.h"
#include "entry/hook_start.h"
#include "instr/class_hook.h"
#include "java/exceptions.h"
#include "java/vm_start.h"
#include "link/connection.h"
#include "platform/files.h"
#include "platform/jvmti_version.h"
#include "platform/locations.h"
#include "vm/errors.h"
#include "vm/java_system.h"
#include "vm/jvm_state.h"

namespace {

char* noName = const_cast<char*>("no-name");

// The options string given after the library's name, read once at load.
const ParsedAgentOptions& agentOptions(const char* text = nullptr) {
    static const auto& parsed = *new ParsedAgentOptions(parseAgentOptions(text));
    return parsed;
}

// agent-output as given, and whether it came from the options string: the
// companion classes then learn it from a system property set at VM start.
char* outputTarget = nullptr;
bool outputFromOptions = false;

// A property's value, or else the options string's. The property wins:
// *overridden is then the option's value it hid, if any.
jvmtiError lookUp(jvmtiEnv* jvmti, const char* name, char** out, const std::string** overridden) {
    char* value = nullptr;
    jvmtiError err = jvmti->GetSystemProperty(name, &value);
    const std::string* option = agentOptions().find(name);
    *overridden = nullptr;
    if (err == JVMTI_ERROR_NONE) {
        *out = value;
        if (option != nullptr && value != nullptr && *option != value) *overridden = option;
    } else if (err == JVMTI_ERROR_NOT_AVAILABLE && option != nullptr) {
        *out = keepForProcess(*option);
        err = JVMTI_ERROR_NONE;
    }
    return err;
}

void echoOverridden(const char* name, const std::string* overridden) {
    if (overridden != nullptr && propVerbose > 0) {
        agent_printf("Property: %s=%s of the agent options not taken: -D%s wins\n", name,
                     overridden->c_str(), name);
    }
}

// Where the agent's lines go: chosen before the first one, with an
// environment of its own, since the agent's own comes after the banner.
void selectOutput(JavaVM* vm) {
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), QUV_JVMTI_VERSION) != 0 || jvmti == nullptr)
        return;
    char* value = nullptr;
    const std::string* option = agentOptions().find("agent-output");
    if (jvmti->GetSystemProperty("agent-output", &value) == JVMTI_ERROR_NONE && value != nullptr) {
        outputTarget = keepForProcess(value);
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(value));
    } else if (option != nullptr) {
        outputTarget = keepForProcess(*option);
        outputFromOptions = true;
    }
    jvmti->DisposeEnvironment();
    if (outputTarget == nullptr) return;
    const std::string reason = setAgentOutput(outputTarget);
    if (!reason.empty()) {
        fprintf(stderr, "quv-agent: cannot open agent-output %s: %s; writing to standard output.\n",
                outputTarget, reason.c_str());
    }
}

// What the options string could not take, and the list of options when
// asked for or when a name is unknown: at every verbosity.
void reportOptionProblems() {
    for (const auto& line : agentOptions().problems) agent_puts(line.c_str());
    if (agentOptions().showHelp) {
        for (const auto& line : agentOptionsHelp()) agent_puts(line.c_str());
    }
}

void readVerbosity(jvmtiEnv* jvmti) {
    const std::string* overridden = nullptr;
    jvmtiError err = lookUp(jvmti, "agent-verbose", &_propVerbose, &overridden);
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
    echoOverridden("agent-verbose", overridden);
    if (propVerbose > 0) agent_printf("quv-agent version %s\n", agentVersion());
}

// Reads one property into *out. Returns the JVMTI result; reports any error
// except NOT_AVAILABLE unless reportAbsent is set.
jvmtiError readProperty(jvmtiEnv* jvmti, const char* name, const char* context, bool reportAbsent,
                        char** out) {
    char* value = nullptr;
    const std::string* overridden = nullptr;
    jvmtiError err = lookUp(jvmti, name, &value, &overridden);
    if (err != JVMTI_ERROR_NONE) {
        if (reportAbsent || err != JVMTI_ERROR_NOT_AVAILABLE)
            check_jvmti_error(jvmti, err, context);
        if (reportAbsent && err == JVMTI_ERROR_NOT_AVAILABLE) {
            agent_printf(
                "quv-agent: %s is not set: give -D%s=... or %s=... in the agent options.\n", name,
                name, name);
        }
        return err;
    }
    *out = value;
    if (propVerbose > 0) agent_printf("Property: %s=%s\n", name, value);
    echoOverridden(name, overridden);
    return err;
}

// The root in the form the file layer takes (on Windows: absolute, UTF-8);
// kept for the life of the process. Null, no cache, when it cannot be had.
char* cacheRootOf(const char* value) {
    const std::string root = files::rootFromProperty(value);
    if (root.empty()) return nullptr;
    char* kept = static_cast<char*>(malloc(root.size() + 1));
    if (kept != nullptr) memcpy(kept, root.c_str(), root.size() + 1);
    return kept;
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

// The shell leaves a '~' in -Dagent-cache-path=~/x as it is.
void expandCachePathHome() {
    if (propCachePath[0] != '~') return;
    bool expanded = false;
    const std::string path = expandHome(propCachePath, homeDirectory(), &expanded);
    if (expanded) {
        if (propVerbose > 0)
            agent_printf("quv-agent: agent-cache-path %s taken as %s (the home directory)\n",
                         propCachePath, path.c_str());
        propCachePath = keepForProcess(path);
    } else {
        agent_printf(
            "quv-agent: agent-cache-path %s taken literally, relative to the working "
            "directory\n",
            propCachePath);
    }
}

void readProperties(jvmtiEnv* jvmti) {
    reportOptionProblems();
    readVerbosity(jvmti);
    readProperty(jvmti, "collector-host", "GetSystemProperty (collector-host)", true, &propHost);
    readProperty(jvmti, "agent-cache-path", "GetSystemProperty (agent-cache-path)", false,
                 &propCachePath);
    // An empty path would put the cache at the file system's root: no cache.
    if (propCachePath != nullptr && propCachePath[0] == '\0') propCachePath = nullptr;
    if (propCachePath != nullptr) expandCachePathHome();
    if (propCachePath != nullptr) propCachePath = cacheRootOf(propCachePath);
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
    readProperty(jvmti, "agent-hook-start", "GetSystemProperty (agent-hook-start)", false,
                 &propHookStart);
    readProperty(jvmti, "agent-preinstrumented", "GetSystemProperty (agent-preinstrumented)", false,
                 &propPreinstrumented);
    if (outputTarget != nullptr && propVerbose > 0)
        agent_printf("Property: agent-output=%s\n", outputTarget);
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

// At VM start, before the companion classes are told: they learn an
// agent-output given in the options string, and a user who asked for an AOT
// cache learns that it is not used.
void JNICALL cbVMStartEntry(jvmtiEnv* jvmti, JNIEnv* env) {
    guardEntry("VMStart", [&] {
        if (outputFromOptions) setJavaSystemProperty(env, "agent-output", outputTarget);
        // AOT caches came with JDK 24: older VMs need not be asked.
        const std::string aot =
            javaFeatureRelease(jvmti) >= 24 ? aotCacheArgument(vmInputArguments(env)) : "";
        if (!aot.empty() && !hookWaitsForVmInit() && !aotCacheKept(env)) {
            agent_printf(
                "quv-agent: %s is given, but the VM cannot use an AOT cache while the "
                "agent's class file load hook is on (nor the default CDS archive): "
                "start-up is slower. agent-hook-start=vminit keeps it (docs/aot.md).\n",
                aot.c_str());
        }
    });
    cbVMStart(jvmti, env);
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

void setAgentOptionsText(const char* options) { agentOptions(options); }

jint agentOnLoad(JavaVM* vm) {
    selectOutput(vm);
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
    if (propCachePath != nullptr) {
        describeCacheOnFirstStore();
        startCacheWriter();
    }
    addCapabilities(jvmti);
    installCallbacks(jvmti);
    if (!hookWaitsForVmInit()) enable_event(jvmti, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK);
    enable_event(jvmti, JVMTI_EVENT_VM_START);

    bciConnect(propHost, propPort, propClientName);
    bciConfigure();
    applyConfiguration(jvmti);
    applyHookStart(jvmti);

    fflush(stdout);
    return 0;
}

void agentOnUnload() {
    // The queued stores first, so that "Sent flush" and the summary end the output.
    stopCacheWriter();
    recordRunTotals();
    sendFlushMessage();
    if (propVerbose > 0) agent_puts(summaryLine(hookCounts()).c_str());
    fflush(stdout);
}
