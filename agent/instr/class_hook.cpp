#include "instr/class_hook.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal.h"
#include "base/hook_counts.h"
#include "base/output.h"
#include "base/settings.h"
#include "cache/cache_writer.h"
#include "cache/class_cache.h"
#include "cache/cold_cache.h"
#include "cache/md5.h"
#include "instr/filters.h"
#include "instr/preinstrumented.h"
#include "java/registry.h"
#include "java/vm_class_memory.h"
#include "link/connection.h"
#include "link/protocol.h"

namespace {

// The VM's memory, each allocation traced as the redefinition of a class.
class RedefiningMemory final : public VmClassMemory {
  public:
    RedefiningMemory(jvmtiEnv* jvmti, const char* name) : VmClassMemory(jvmti), name_(name) {}
    unsigned char* allocate(int32_t size) override {
        if (runSettings().propVerbose > 1) agent_printf("Redefining %s...\n", name_);
        return VmClassMemory::allocate(size);
    }

  private:
    const char* name_;
};

// A failed exchange: the end of the program, or with
// agent-on-server-loss=continue the class stays unchanged. An error reply
// keeps the connection, whose stream is still in step; anything else loses
// the server for the rest of the run.
void exchangeFailed(const char* name, const LinkFailure& failure) {
    if (runSettings().propOnServerLoss == ServerLossMode::Exit) fatal_error(failure.text);
    if (failure.fault == LinkFault::ServerError) {
        noteServerAnswer(name, false);
        agent_warn(std::string("quv-agent: the instrumentation server answered ") + name +
                   " with an error; the class stays unchanged. The server said: " + failure.text);
        return;
    }
    agent_warn("quv-agent: " + failure.text + " The program runs on without the server: " + name +
               " and every class not in the cache stay unchanged (agent-on-server-loss=continue).");
    loseServer();
    countUnchangedAfterLoss();
}

// The digest of the class bytes as text, for the cache and the trace.
void digestOf(const unsigned char* classData, jint classDataLen, char* digestText) {
    unsigned char digest[MD5_SIZE];
    md5_buffer(classData, static_cast<unsigned int>(classDataLen), digest);
    md5_sig_to_string(digest, digestText, MD5_STRING_SIZE);
}

// One request/reply exchange with the server, under loadMutex. The answer is
// stored in the cache by the caller, after the lock is released, so threads
// that load other classes never wait for this one's disk writes. Nullopt:
// the class is defined as it is and nothing is stored. With digestText, the
// digest is computed there once the request is sent, while the server works.
std::optional<ClassAnswer> exchangeWithServer(ClassMemory& memory, const char* name,
                                              jint classDataLen, const unsigned char* classData,
                                              char* digestText = nullptr) {
    boost::recursive_mutex::scoped_lock lock(loadMutex);
    // After the final message, or once the server is lost, the class is
    // defined as it is.
    if (classExchangesEnded()) {
        if (serverLost()) countUnchangedAfterLoss();
        return std::nullopt;
    }
    LinkResult<bool> sent = sendClassRequest(gSocket, name, classData, classDataLen);
    if (!sent.ok()) {
        exchangeFailed(name, sent.failure());
        return std::nullopt;
    }
    if (!sent.value()) return std::nullopt;
    if (digestText != nullptr) digestOf(classData, classDataLen, digestText);
    LinkResult<std::optional<ClassAnswer>> reply = readClassReply(gSocket, memory);
    if (!reply.ok()) {
        exchangeFailed(name, reply.failure());
        return std::nullopt;
    }
    std::optional<ClassAnswer>& answer = reply.value();
    noteServerAnswer(name, answer && answer->isInstrumented());
    if (answer && answer->isInstrumented() && runSettings().propVerbose > 1)
        agent_puts("Class definition uploaded.");
    return std::move(answer);
}

void onClassFileLoad(jvmtiEnv* jvmti, JNIEnv* jni, const char* name, jint classDataLen,
                     const unsigned char* classData, jint* newClassDataLen,
                     unsigned char** newClassData) {
    // A class defined without a name has no cache key and no request form:
    // it is defined as it is.
    if (name == nullptr || gSocket == nullptr) return;
    if (!isClassSelected(name)) return;
    HookScope counted;
    if (runSettings().propVerbose > 0) agent_printf("Loading (hook) %s\n", name);

    // The digest keys the cache; without a cache only its trace line needs it.
    // A class that surely misses (see cold_cache.h) is not looked up, and
    // outside the lookup's trace lines its digest waits for the exchange.
    char digestText[MD5_STRING_SIZE] = "";
    const bool indexed = gPreinstrumented != nullptr && gPreinstrumented->namesClass(name);
    const bool cached = runSettings().propCachePath != nullptr;
    const bool surelyMisses = cached && !indexed && runSettings().propVerbose < 2 &&
                              cacheSurelyMisses(name, classData, static_cast<size_t>(classDataLen));
    if (!surelyMisses && (cached || runSettings().propVerbose > 2 || indexed)) {
        digestOf(classData, classDataLen, digestText);
        if (runSettings().propVerbose > 2) agent_printf("MD5 sum: %s\n", digestText);
    }
    // Exported with the server's answer already in it: neither sent nor stored.
    if (indexed && answerFromPreinstrumented(jni, name, digestText)) {
        agent_flush();
        return;
    }

    // The memory outlives the answer, which gives its bytes back on a failure.
    VmClassMemory cacheMemory(jvmti);
    RedefiningMemory serverMemory(jvmti, name);
    // An unusable entry (a name that cannot be a cache file) is a miss and
    // is never stored: the cache functions check that themselves.
    std::optional<ClassAnswer> answer;
    ClassCacheEntry entry;
    if (cached && !surelyMisses) {
        entry = makeCacheEntry(runSettings(), name, digestText);
        answer = lookupCachedClass(cacheMemory, entry);
    }
    if (answer) {
        noteCacheAnswer(name);
    } else {
        answer = exchangeWithServer(serverMemory, name, classDataLen, classData,
                                    surelyMisses ? digestText : nullptr);
        if (answer && !answer->isCacheable() && runSettings().propVerbose > 1)
            agent_printf("The server asked not to cache its answer for %s\n", name);
        if (answer && answer->isCacheable() && cached) {
            if (surelyMisses) entry = makeCacheEntry(runSettings(), name, digestText);
            storeInCache(entry, *answer);
        }
    }
    // After the lock: registering may call into Java. With no identifiers
    // of its own, it delivers any that setTraced could not take earlier on a
    // thread out of stack or heap.
    registerTracedMethods(jni, answer ? answer->takeIds() : std::vector<int32_t>());
    agent_flush();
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
