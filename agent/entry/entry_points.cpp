// The library's exported names: the JVMTI entry points and the JNI natives.
// Each forwards to ordinary code and lets no C++ exception reach the VM.
#include <jni.h>

#include <atomic>
#include <cstdio>

#include "base/output.h"
#include "base/settings.h"
#include "entry/agent_options.h"
#include "entry/startup.h"
#include "java/errors.h"
#include "java/identity.h"
#include "platform/os.h"

namespace {

// One agent per VM: a second -agentpath (JAVA_TOOL_OPTIONS plus the command
// line) loads this same library again, or another copy of it from another
// path, and that copy must stay idle. The same library sees its own flag;
// another copy sees the process's mark (see platform/os.h).
std::atomic<bool> loadedOnce{false};
std::atomic<bool> running{false};
std::atomic<bool> unloadedOnce{false};

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
    if (loadedOnce.exchange(true) || markProcessForTheAgent()) {
        agent_puts("quv-agent is already loaded in this VM; ignoring this copy");
        agent_flush();
        return 0;
    }
    running = true;
    jint result = -1;
    guardEntry("Agent_OnLoad", [&] {
        setAgentOptionsText(options);
        result = agentOnLoad(vm);
    });
    return result;
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* vm) {
    // An idle copy's unload, or the ignored load's.
    if (!running || unloadedOnce.exchange(true)) return;
    guardEntry("Agent_OnUnload", [] { agentOnUnload(); });
}

JNIEXPORT jint JNICALL Java_quv_agent_EventCollector_getHostId(JNIEnv* env, jclass cls) {
    return runSettings().cfgHostId;
}

JNIEXPORT jint JNICALL Java_quv_agentX_EventCollector_getHostId(JNIEnv* env, jclass cls) {
    return runSettings().cfgHostId;
}

JNIEXPORT jlong JNICALL Java_quv_agent_ObjectIdentity_get(JNIEnv* env, jclass cls, jobject object) {
    jlong oid = 0;
    guardEntry("ObjectIdentity.get", [&] { oid = objectIdentityGet(env, object); });
    return oid;
}

JNIEXPORT jlong JNICALL Java_quv_agentX_ObjectIdentity_get(JNIEnv* env, jclass cls,
                                                           jobject object) {
    return Java_quv_agent_ObjectIdentity_get(env, cls, object);
}

}  // extern "C"
