// The settings of a run: one value, built by the entry while Agent_OnLoad
// runs (the options first, then the handshake and the configuration block)
// and read without locks afterwards through runSettings().
//
// The prop* fields come from the agent's options (system properties or the
// options string), the cfg* fields from the server (or the build), and
// classCachePrefix from the configuration block.
#pragma once

#include <cstdint>
#include <string>

// Build switches, fixed at build time; both 0 in every shipped build.
#ifndef QUV_CFG_OBFUSCATION
#define QUV_CFG_OBFUSCATION 0
#endif
#ifndef QUV_CFG_DEBUG_QUV
#define QUV_CFG_DEBUG_QUV 0
#endif

// What a missing or failing instrumentation server does to the program
// ("agent-on-server-loss"): ends it, or leaves it running without
// instrumentation.
enum class ServerLossMode { Exit, Continue };

// The part the options give: what readAgentSettings (base/options.h) reads
// from the table of options.
struct AgentSettings {
    int32_t propVerbose = 2;  // until the options are read; 0 when agent-verbose is not given
    char* _propVerbose = nullptr;
    char* propHost = nullptr;
    char* propPort = nullptr;
    char* propClientName = nullptr;  // "no-name" when not given
    // null: no class cache; '~' expanded, in the file layer's form
    char* propCachePath = nullptr;
    // Seconds the server link waits for the server in any one step (connect,
    // handshake, configuration, each read or write of an exchange); 0: no
    // limit.
    int32_t propTimeout = 60;
    ServerLossMode propOnServerLoss = ServerLossMode::Exit;
    char* propOutput = nullptr;           // agent-output as given (chosen before the banner)
    char* propHookStart = nullptr;        // "onload" (null: the same) or "vminit"
    char* propPreinstrumented = nullptr;  // the index file; null: none
};

// The switches of the server's configuration block (codes 81, 83, 84): the
// link reads them into its Configuration, the entry stores them here whole.
struct ServerSwitches {
    int32_t cfgSkipCoreClasses = 0;
    int32_t cfgCaptureExceptions = 0;
    int32_t cfgHostBits = 8;
};

struct RunSettings : AgentSettings, ServerSwitches {
    int32_t cfgObfuscation = QUV_CFG_OBFUSCATION;  // companion package quv/agentX/
    int32_t cfgDebugQUV = QUV_CFG_DEBUG_QUV;       // hard filtering for debugging
    int32_t cfgHostId = 0;
    char* cfgWorkingSet = const_cast<char*>("undefined");
    char* cfgStructDbId = const_cast<char*>("undefined");
    char* classCachePrefix = const_cast<char*>("bad");  // 32 hex digits once configured
};

// The settings of this run.
const RunSettings& runSettings();
// The same value to fill in: only the entry writes it, while Agent_OnLoad
// runs (and a unit test, through tests/unit/test_settings.h).
RunSettings& startSettings();

// Per thread: true while this thread is reporting an exception. A plain
// thread_local flag: nothing to construct or destroy, so threads may still
// report while a fatal exit runs.
extern thread_local bool isInExceptionCb;

// A copy of value that lives until the process ends, as the VM's property
// values do: settings point at it, and no later copy frees an earlier one.
char* keepForProcess(const std::string& value);

