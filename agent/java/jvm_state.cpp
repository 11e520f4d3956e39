#include "java/jvm_state.h"

jvmtiEnv* globalJvmti = nullptr;

int32_t javaFeatureRelease(jvmtiEnv* jvmti) {
    jint version = 0;
    if (jvmti->GetVersionNumber(&version) != JVMTI_ERROR_NONE) return 0;
    // Since JDK 9 the major number is the release (0x30110000 on JDK 17).
    const int32_t major =
        (static_cast<int32_t>(version) & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR;
    return major >= 9 ? major : 8;
}
