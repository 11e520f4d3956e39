#include "instr/class_hook.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "base/hook_counts.h"
#include "base/output.h"
#include "base/settings.h"
#include "cache/cache_writer.h"
#include "cache/class_cache.h"
#include "cache/md5.h"
#include "instr/filters.h"
#include "instr/preinstrumented.h"
#include "java/registry.h"
#include "link/connection.h"
#include "link/protocol.h"
#include "vm/vm_class_memory.h"

namespace {

// The VM's memory, each allocation traced as the redefinition of a class.
class RedefiningMemory final : public VmClassMemory {
  public:
    RedefiningMemory(jvmtiEnv* jvmti, const char* name) : VmClassMemory(jvmti), name_(name) {}
    unsigned char* allocate(int32_t size) override {
        if (propVerbose > 1) agent_printf("Redefining %s...\n", name_);
        return VmClassMemory::allocate(size);
    }

  private:
    const char* name_;
};

// One request/reply exchange with the server, under loadMutex. The answer is
// stored in the cache by the caller, after the lock is released, so threads
// that load other classes never wait for this one's disk writes. Nullopt:
// the class is defined as it is and nothing is stored.
std::optional<ClassAnswer> exchangeWithServer(ClassMemory& memory, const char* name,
                                              jint classDataLen, const unsigned char* classData) {
    boost::recursive_mutex::scoped_lock lock(loadMutex);
    // After the final message the class is defined as it is.
    if (classExchangesEnded()) return std::nullopt;
    if (!sendClassRequest(gSocket, name, classData, classDataLen)) return std::nullopt;
    std::optional<ClassAnswer> answer = readClassReply(gSocket, memory);
    noteServerAnswer(name, answer && answer->isInstrumented());
    if (answer && answer->isInstrumented() && propVerbose > 1)
        agent_puts("Class definition uploaded.");
    return answer;
}

void onClassFileLoad(jvmtiEnv* jvmti, JNIEnv* jni, const char* name, jint classDataLen,
                     const unsigned char* classData, jint* newClassDataLen,
                     unsigned char** newClassData) {
    // A class defined without a name has no cache key and no request form:
    // it is defined as it is.
    if (name == nullptr || gSocket == nullptr) return;
    if (!isClassSelected(name)) return;
    HookScope counted;
    if (propVerbose > 0) agent_printf("Loading (hook) %s\n", name);

    // The digest keys the cache; without a cache only its trace line needs it.
    char digestText[MD5_STRING_SIZE];
    const bool indexed = gPreinstrumented != nullptr && gPreinstrumented->namesClass(name);
    if (propCachePath != nullptr || propVerbose > 2 || indexed) {
        unsigned char digest[MD5_SIZE];
        md5_buffer(classData, static_cast<unsigned int>(classDataLen), digest);
        md5_sig_to_string(digest, digestText, MD5_STRING_SIZE);
        if (propVerbose > 2) agent_printf("MD5 sum: %s\n", digestText);
    }
    // Exported with the server's answer already in it: neither sent nor stored.
    if (indexed && answerFromPreinstrumented(jni, name, digestText)) {
        fflush(stdout);
        return;
    }

    // The memory outlives the answer, which gives its bytes back on a failure.
    VmClassMemory cacheMemory(jvmti);
    RedefiningMemory serverMemory(jvmti, name);
    // An unusable entry (a name that cannot be a cache file) is a miss and
    // is never stored: the cache functions check that themselves.
    std::optional<ClassAnswer> answer;
    ClassCacheEntry entry;
    if (propCachePath != nullptr) {
        entry = makeCacheEntry(name, digestText);
        answer = lookupCachedClass(cacheMemory, entry);
    }
    if (answer) {
        noteCacheAnswer(name);
    } else {
        answer = exchangeWithServer(serverMemory, name, classDataLen, classData);
        if (answer && propCachePath != nullptr) storeInCache(entry, *answer);
    }
    // After the lock: registering may call into Java. With no identifiers
    // of its own, it delivers any that setTraced could not take earlier on a
    // thread out of stack or heap.
    registerTracedMethods(jni, answer ? answer->takeIds() : std::vector<int32_t>());
    fflush(stdout);
    if (answer && answer->isInstrumented()) {
        *newClassDataLen = answer->length();
        *newClassData = answer->releaseBytes();
    }
}

}  // namespace

void JNICALL cbClassFileLoadHook(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jclass class_being_redefined,
                                 jobject loader, const char* name, jobject protection_domain,
                                 jint class_data_len, const unsigned char* class_data,
                                 jint* new_class_data_len, unsigned char** new_class_data) {
    guardEntry("ClassFileLoadHook", [&] {
        onClassFileLoad(jvmti_env, jni_env, name, class_data_len, class_data, new_class_data_len,
                        new_class_data);
    });
}
