// A JVMTI agent that asks the VM for exactly what the quv agent asks for
// (tagging, every class hook event, the early class hook events with the
// option "early") and enables the class file load hook and VM start with
// callbacks that do nothing. Run in place of the quv agent it measures what
// the VM itself pays for having a class hook at all: the benchmarks subtract
// it to find the quv agent's own cost.
//
// It also holds the C anchor of object identity, bench.IdentityAnchor.get:
// GetTag, an atomic counter, SetTag, in a tag space of its own. With the
// option "anchor" it takes only the tagging capability and enables no event.
//
//   -agentpath:libbench_hook_only.so          core classes skipped
//   -agentpath:libbench_hook_only.so=early    every class sent
//   -agentpath:libbench_hook_only.so=anchor   beside the quv agent, for the anchor
#include <jvmti.h>

#include <atomic>
#include <cstring>

namespace {

jvmtiEnv* gJvmti = nullptr;
std::atomic<jlong> gSerial{1};

void JNICALL onClassFileLoad(jvmtiEnv*, JNIEnv*, jclass, jobject, const char*, jobject, jint,
                             const unsigned char*, jint*, unsigned char**) {}

void JNICALL onVMStart(jvmtiEnv*, JNIEnv*) {}

}  // namespace

// The object's tag, or a new one drawn from the counter and returned negated.
extern "C" JNIEXPORT jlong JNICALL Java_bench_IdentityAnchor_get(JNIEnv*, jclass, jobject object) {
    jlong tag = 0;
    if (gJvmti->GetTag(object, &tag) != JVMTI_ERROR_NONE) return 0;
    if (tag != 0) return tag;
    const jlong oid = (gSerial.fetch_add(1, std::memory_order_relaxed) << 8) | 3;
    gJvmti->SetTag(object, oid);
    return -oid;
}

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) return -1;
    gJvmti = jvmti;
    const bool anchorOnly = options != nullptr && strcmp(options, "anchor") == 0;
    jvmtiCapabilities caps;
    memset(&caps, 0, sizeof caps);
    caps.can_tag_objects = 1;
    if (!anchorOnly) caps.can_generate_all_class_hook_events = 1;
    if (options != nullptr && strcmp(options, "early") == 0) {
        caps.can_generate_early_class_hook_events = 1;
    }
    if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return -1;
    if (anchorOnly) return 0;
    jvmtiEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.ClassFileLoadHook = &onClassFileLoad;
    callbacks.VMStart = &onVMStart;
    if (jvmti->SetEventCallbacks(&callbacks, sizeof callbacks) != JVMTI_ERROR_NONE) return -1;
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_START, nullptr);
    return 0;
}
