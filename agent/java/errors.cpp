#include "java/errors.h"

#include <cstdio>

#include "base/output.h"

void check_jvmti_error(jvmtiEnv* jvmti, jvmtiError error, const char* context) {
    if (error == JVMTI_ERROR_NONE) return;
    char* name = nullptr;
    if (jvmti != nullptr) jvmti->GetErrorName(error, &name);
    agent_printf("ERROR: JVMTI: %d(%s): %s\n", static_cast<int>(error), name ? name : "Unknown",
                 context ? context : "");
    if (name != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
}

void enable_event(jvmtiEnv* jvmti, jvmtiEvent event) {
    jvmtiError err = jvmti->SetEventNotificationMode(JVMTI_ENABLE, event, nullptr);
    check_jvmti_error(jvmti, err, "SetEventNotificationMode");
}
