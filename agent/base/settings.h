// Process-wide settings and shared state of the agent.
//
// The prop* settings come from JVM system properties, the cfg* settings from
// the server's configuration block (or the build). All are written only while
// Agent_OnLoad runs and read without locks afterwards.
#pragma once

#include <atomic>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <string>

extern int32_t propVerbose;
extern char* _propVerbose;
extern char* propHost;
extern char* propPort;
extern char* propClientName;
extern char* propCachePath;  // null: no class cache
// Seconds the server link waits for the server in any one step (connect,
// handshake, configuration, each read or write of an exchange); 0: no limit.
extern int32_t propTimeout;

extern int32_t cfgObfuscation;  // build switch: companion package quv/agentX/
extern int32_t cfgDebugQUV;     // build switch: hard filtering for debugging
extern int32_t cfgHostId;
extern int32_t cfgSkipCoreClasses;
extern int32_t cfgCaptureExceptions;
extern int32_t cfgHostBits;
extern char* cfgWorkingSet;
extern char* cfgStructDbId;
extern char* classCachePrefix;  // 32 hex digits once configured, "bad" before

extern std::atomic<int32_t> VM_STARTED;

// Held by the class load hook for one whole server exchange (the cache store
// that follows it runs after the lock is released), and by the flush message
// at unload.
// Both locks live until the process ends and are never destroyed: a fatal
// exit can happen while one is held, and exit() runs static destructors while
// other VM threads may still wait on them.
extern boost::recursive_mutex& loadMutex;
// Queues the requests for new objects that meet another being tagged (the OID
// counter itself is atomic).
extern boost::recursive_mutex& oidMutex;
// Per thread: true while this thread is reporting an exception. A plain
// thread_local flag: nothing to construct or destroy, so threads may still
// report while a fatal exit runs.
extern thread_local bool isInExceptionCb;

// A copy of value that lives until the process ends, as the VM's property
// values do: settings point at it, and no later copy frees an earlier one.
char* keepForProcess(const std::string& value);
