#include "base/settings.h"

#include <forward_list>
#include <mutex>

// Build switches, fixed at build time; both 0 in every shipped build.
#ifndef QUV_CFG_OBFUSCATION
#define QUV_CFG_OBFUSCATION 0
#endif
#ifndef QUV_CFG_DEBUG_QUV
#define QUV_CFG_DEBUG_QUV 0
#endif

// Constructed in this order when the library loads; see settings.h.
int32_t propVerbose = 2;
char* _propVerbose = nullptr;
char* propHost = nullptr;
char* propPort = nullptr;
char* propClientName = nullptr;
char* propCachePath = nullptr;
int32_t propTimeout = 60;

int32_t cfgObfuscation = QUV_CFG_OBFUSCATION;
int32_t cfgDebugQUV = QUV_CFG_DEBUG_QUV;
int32_t cfgHostId = 0;
int32_t cfgSkipCoreClasses = 0;
int32_t cfgCaptureExceptions = 0;
int32_t cfgHostBits = 8;
char* cfgWorkingSet = const_cast<char*>("undefined");
char* cfgStructDbId = const_cast<char*>("undefined");
char* classCachePrefix = const_cast<char*>("bad");

std::atomic<int32_t> VM_STARTED{0};

boost::recursive_mutex& loadMutex = *new boost::recursive_mutex();
boost::recursive_mutex& oidMutex = *new boost::recursive_mutex();
thread_local bool isInExceptionCb = false;

char* keepForProcess(const std::string& value) {
    static std::mutex& mutex = *new std::mutex();
    static auto& kept = *new std::forward_list<std::string>();
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_front(value);
    return &kept.front()[0];
}
