#include "java/vm_start.h"

#include <cstdio>

#include "base/hints.h"
#include "base/output.h"
#include "base/settings.h"
#include "java/errors.h"
#include "java/exceptions.h"
#include "java/jniutils.h"
#include "java/registry.h"
#include "platform/os.h"

void JNICALL cbVMStart(jvmtiEnv* jvmti, JNIEnv* env) {
    guardEntry("VMStart", [&] {
        if (runSettings().propVerbose > 0) agent_puts("VMStart");
        agent_flush();

        // While there is stack and heap to spare: setTraced, called later
        // from class loads at the end of a deep recursion, needs them to
        // tell its failures for want of either from the others.
        resolveOutOfStackOrHeap(env);
        TracedMethods_setTraced = new StaticVoidMethod(
            env,
            runSettings().cfgObfuscation ? "quv/agentX/TracedMethods" : "quv/agent/TracedMethods",
            "setTraced", "(I)V");
        if (TracedMethods_setTraced->clazz == nullptr)
            agent_puts(companionHint(agentLibraryPath()).c_str());
        QUV_enable = new StaticVoidMethod(
            env, runSettings().cfgObfuscation ? "quv/agentX/AgentReady" : "quv/agent/AgentReady",
            "nativeAgentLoaded", "()V");
        QUV_enable->invoke(env);
        // Left pending, an exception would abort the VM after this callback.
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            env->ExceptionClear();
        }

        // Before capture opens: a burst of exceptions right after start
        // finds the receiver bound.
        bindExceptionCaptureAtStart(jvmti, env);

        if (runSettings().propVerbose > 0) agent_puts("VMStart - done");
        agent_flush();

        // Identifiers from classes loaded by the lines above are still in the
        // buffer; from here on they are delivered directly.
        startDeliveryAtVmStart(env);
    });
}
