/*
 * Picks the agent-output value, the system property before the options string, and sends the
 * agent's lines there. The options text must be stored before selectOutput runs; the two getters
 * then tell what was picked and from where.
 */
#include "entry/output_target.h"

#include <jvmti.h>

#include <cstdio>
#include <string>

#include "base/output.h"
#include "base/settings.h"
#include "entry/agent_options.h"
#include "platform/jvmti_version.h"

namespace {

// Null when neither source gives a value; the output is then left as it was.
char* target = nullptr;
bool fromOptions = false;

}  // namespace

const char* outputTarget() { return target; }
bool outputFromOptions() { return fromOptions; }

void selectOutput(JavaVM* vm) {
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), QUV_JVMTI_VERSION) != 0 || jvmti == nullptr)
        return;
    char* value = nullptr;
    const std::string* option = agentOptions().find("agent-output");
    if (jvmti->GetSystemProperty("agent-output", &value) == JVMTI_ERROR_NONE && value != nullptr) {
        // Copied, because the VM's buffer is given back right after. fromOptions stays false here
        // even if the options string names a target too.
        target = keepForProcess(value);
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(value));
    } else if (option != nullptr) {
        target = keepForProcess(*option);
        fromOptions = true;
    }
    jvmti->DisposeEnvironment();
    if (target == nullptr) return;
    const std::string reason = setAgentOutput(target);
    if (!reason.empty()) {
        fprintf(stderr, "quv-agent: cannot open agent-output %s: %s; writing to standard output.\n",
                target, reason.c_str());
    }
}
