#include "entry/startup.h"

#include <jvmti.h>

#include <cstdio>
#include <optional>
#include <string>

#include "base/hook_counts.h"
#include "base/output.h"
#include "base/settings.h"
#include "cache/cache_writer.h"
#include "cache/class_cache.h"
#include "cache/cold_cache.h"
#include "cache/run_totals.h"
#include "entry/agent_options.h"
#include "entry/connect.h"
#include "entry/hook_start.h"
#include "entry/jvmti_setup.h"
#include "entry/output_target.h"
#include "java/boot_class_path.h"
#include "java/errors.h"
#include "java/jvm_state.h"
#include "link/connection.h"
#include "platform/jvmti_version.h"
#include "platform/os.h"

namespace {

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// No server at start with agent-on-server-loss=continue: one line, and the
// program runs as if the agent were not there. Without a configuration
// there is no cache key and no exception capture; the companions are still
// bound at VM start, and the host id is 0.
void runWithoutServer(jvmtiEnv* jvmti, const LinkFailure& failure) {
    agent_warn("quv-agent: " + withoutLineEnd(failure.text) +
               " The program runs without instrumentation (agent-on-server-loss=continue).");
    loseServer();
    gSocket = nullptr;
    startSettings().cfgHostId = 0;
    if (runSettings().propCachePath != nullptr) {
        stopCacheWriter();
        startSettings().propCachePath = nullptr;
    }
    switchClassHookOff(jvmti);
}

// Connects and reads the configuration. A failure ends the program, or with
// agent-on-server-loss=continue leaves it running without the server.
void connectToServer(jvmtiEnv* jvmti) {
    std::optional<LinkFailure> failed =
        bciConnect(runSettings().propHost, runSettings().propPort, runSettings().propClientName);
    if (!failed) failed = bciConfigure();
    if (!failed) {
        applyConfiguration(jvmti);
        applyHookStart(jvmti);
        return;
    }
    if (runSettings().propOnServerLoss == ServerLossMode::Exit) fatal_error(failed->text);
    runWithoutServer(jvmti, *failed);
}

}  // namespace

jint agentOnLoad(JavaVM* vm) {
    selectOutput(vm);
    agent_puts("Loading BCI agent - v2.3");
    if (runSettings().cfgDebugQUV == 1)
        agent_puts(">>>>WARNING hard filtering for debugging QUV is on ");
    if (runSettings().cfgObfuscation == 1)
        agent_puts(">>>>WARNING obfuscation form agent package to agentX is considered ");
    agent_flush();

    jvmtiEnv* jvmti = nullptr;
    jint rc = vm->GetEnv(reinterpret_cast<void**>(&jvmti), QUV_JVMTI_VERSION);
    if (rc != 0) {
        fprintf(stderr, "ERROR: Unable to create jvmtiEnv, GetEnv failed, error=%d\n",
                static_cast<int>(rc));
        return -1;
    }
    globalJvmti = jvmti;

    readStartSettings(jvmti);
    appendCompanionClasses(jvmti, agentLibraryPath());
    if (runSettings().propCachePath != nullptr) {
        describeCacheOnFirstStore();
        startCacheWriter();
    }
    addCapabilities(jvmti);
    installCallbacks(jvmti);
    if (!hookWaitsForVmInit()) enable_event(jvmti, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK);
    enable_event(jvmti, JVMTI_EVENT_VM_START);

    connectToServer(jvmti);
    noteCacheColdAtStart(runSettings());

    agent_flush();
    return 0;
}

void agentOnUnload() {
    // The queued stores first, so that "Sent flush" and the summary end the output.
    stopCacheWriter();
    recordRunTotals(runSettings().propCachePath);
    sendFlushMessage();
    if (runSettings().propVerbose > 0) agent_puts(summaryLine(hookCounts()).c_str());
    agent_flush();
}
