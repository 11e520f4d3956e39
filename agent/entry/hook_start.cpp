/*
 * Decides whether the class file load hook starts at load or at VMInit, and makes up for the
 * classes a late start misses. The choice is read from the settings once and kept in hookStart;
 * applyHookStart, run when the configuration is stored, may still take vminit back. If vminit
 * stands, cbVMInit turns the hook on and matches the classes already loaded, by name, against the
 * index that readIndex left in gPreinstrumented.
 */
#include "entry/hook_start.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/output.h"
#include "base/settings.h"
#include "instr/filters.h"
#include "instr/preinstrumented.h"
#include "java/errors.h"
#include "java/java_system.h"
#include "java/registry.h"

namespace {

// Unchecked until the first hookWaitsForVmInit call. After that the only change is from VmInit to
// OnLoad, in applyHookStart.
enum class HookStart { Unchecked, OnLoad, VmInit };
HookStart hookStart = HookStart::Unchecked;

// Needs classCachePrefix, so the configuration must be stored first. An unreadable index leaves
// gPreinstrumented unset and the run goes on; one with another prefix is reported but still used.
void readIndex() {
    const RunSettings& settings = runSettings();
    std::string error;
    std::unique_ptr<PreinstrumentedClasses> index =
        readPreinstrumented(settings.propPreinstrumented, &error);
    if (index == nullptr) {
        agent_printf("quv-agent: cannot use agent-preinstrumented=%s: %s; going on without it.\n",
                     settings.propPreinstrumented, error.c_str());
        return;
    }
    if (settings.propVerbose > 0)
        agent_printf("Preinstrumented index: %s, %d classes\n", settings.propPreinstrumented,
                     static_cast<int>(index->size()));
    if (index->prefix() != settings.classCachePrefix) {
        agent_printf(
            "quv-agent: the preinstrumented index %s was exported under configuration %s, but the "
            "server's is %s: its classes keep that configuration's instrumentation; export the "
            "class path again.\n",
            settings.propPreinstrumented, index->prefix().c_str(), settings.classCachePrefix);
    }
    gPreinstrumented = index.release();  // lives until the process ends
}

// The loaded classes' internal names (local references dropped as it goes).
std::vector<std::string> loadedClassNames(jvmtiEnv* jvmti, JNIEnv* jni) {
    // Stays empty when the VM cannot list its classes; a class whose signature cannot be had is
    // left out, so the result may be shorter than count.
    std::vector<std::string> names;
    jint count = 0;
    jclass* classes = nullptr;
    jvmtiError err = jvmti->GetLoadedClasses(&count, &classes);
    check_jvmti_error(jvmti, err, "GetLoadedClasses");
    if (err != JVMTI_ERROR_NONE) return names;
    names.reserve(static_cast<size_t>(count));
    for (jint i = 0; i < count; ++i) {
        char* signature = nullptr;
        if (jvmti->GetClassSignature(classes[i], &signature, nullptr) == JVMTI_ERROR_NONE) {
            names.push_back(classNameOfSignature(signature));
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
        }
        jni->DeleteLocalRef(classes[i]);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(classes));
    return names;
}

}  // namespace

bool aotCacheKept(JNIEnv* env) {
    jclass cds = env->FindClass("jdk/internal/misc/CDS");
    jmethodID inUse =
        cds != nullptr ? env->GetStaticMethodID(cds, "isUsingArchive", "()Z") : nullptr;
    const bool mapped = inUse != nullptr && env->CallStaticBooleanMethod(cds, inUse) == JNI_TRUE;
    // A class or method that this JDK lacks leaves a Java exception pending. It is cleared before
    // the next JNI calls and counts as no archive in use.
    const bool failed = env->ExceptionCheck();
    if (failed) env->ExceptionClear();
    if (cds != nullptr) env->DeleteLocalRef(cds);
    if (mapped && !failed) return true;
    const std::vector<std::string> args = vmInputArguments(env);
    return std::find(args.begin(), args.end(), "-XX:-AOTClassLinking") != args.end();
}

bool hookWaitsForVmInit() {
    // Checked once, so a wrong value is reported once however often this is called. An option not
    // given means onload, without a message.
    if (hookStart == HookStart::Unchecked) {
        hookStart = HookStart::OnLoad;
        const char* const given = runSettings().propHookStart;
        if (given != nullptr && strcmp(given, "vminit") == 0) {
            hookStart = HookStart::VmInit;
        } else if (given != nullptr && strcmp(given, "onload") != 0) {
            agent_printf("quv-agent: agent-hook-start=%s is not onload or vminit; using onload.\n",
                         given);
        }
    }
    return hookStart == HookStart::VmInit;
}

void applyHookStart(jvmtiEnv* jvmti) {
    const char* const index = runSettings().propPreinstrumented;
    if (index != nullptr && index[0] != '\0') readIndex();
    // The switch is known only after the configuration, while the hook was left off at load
    // because of vminit; so it is turned on here, late but still before VMInit.
    if (hookWaitsForVmInit() && runSettings().cfgSkipCoreClasses == 0) {
        agent_puts(
            "quv-agent: agent-hook-start=vminit needs the server's skip-core configuration (the "
            "JDK's own classes are to be sent from the first one); using onload.");
        // Set before the last test below, which then no longer asks for VMInit.
        hookStart = HookStart::OnLoad;
        enable_event(jvmti, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK);
    }
    // With the hook on at load it sees every class it would handle: nothing
    // is left for VMInit to register.
    if (hookWaitsForVmInit()) enable_event(jvmti, JVMTI_EVENT_VM_INIT);
}

void JNICALL cbVMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
    guardEntry("VMInit", [&] {
        // On before the look at the loaded classes: a class loaded meanwhile
        // is seen by one or both, and its ids are claimed once either way.
        enable_event(jvmti, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK);
        // The look at every loaded class is for the index, and for the line.
        if (gPreinstrumented == nullptr && runSettings().propVerbose <= 0) return;
        // The index may be null here, when only the verbose line needs the counts.
        LoadedBeforeHook loaded =
            claimLoadedClasses(gPreinstrumented, loadedClassNames(jvmti, jni), &isClassSelected);
        if (runSettings().propVerbose > 0) {
            agent_printf(
                "VMInit: class hook on; %d classes loaded before it, %d of them preinstrumented\n",
                static_cast<int>(loaded.selected), static_cast<int>(loaded.preinstrumented));
        }
        // Comes after the counts are printed and takes the ids out of loaded.
        registerTracedMethods(jni, std::move(loaded.ids));
        agent_flush();
    });
}
