#include "instr/class_hook.h"

#include <cstdio>

#include "vm/errors.h"
#include "base/hook_counts.h"
#include "base/output.h"
#include "base/settings.h"
#include "instr/cache.h"
#include "instr/filters.h"
#include "cache/md5.h"
#include "java/registry.h"
#include "link/connection.h"
#include "link/protocol.h"

namespace {

struct ServerAnswer {
    int32_t count = 0;
    int32_t* ids = nullptr;
};

// Memory for the new class file comes from the VM, which owns it once the
// hook hands it back.
struct AllocationContext {
    jvmtiEnv* jvmti;
    const char* name;
};

unsigned char* allocateFromVm(void* context, int32_t size) {
    auto* ctx = static_cast<AllocationContext*>(context);
    if (propVerbose > 1) agent_printf("Redefining %s...\n", ctx->name);
    unsigned char* buffer = nullptr;
    jvmtiError err = ctx->jvmti->Allocate(static_cast<jlong>(size), &buffer);
    check_jvmti_error(ctx->jvmti, err, "Allocate");
    return err == JVMTI_ERROR_NONE ? buffer : nullptr;
}

// What the server's answer leaves to the cache.
enum class Store { Nothing, Instrumented, Unchanged };

// One request/reply exchange with the server, under loadMutex. The answer is
// stored in the cache by the caller, after the lock is released, so threads
// that load other classes never wait for this one's disk writes.
ServerAnswer exchangeWithServer(jvmtiEnv* jvmti, const char* name, jint classDataLen,
                                const unsigned char* classData, jint* newClassDataLen,
                                unsigned char** newClassData, Store* store) {
    ServerAnswer answer;
    *store = Store::Nothing;
    boost::recursive_mutex::scoped_lock lock(loadMutex);
    // After the final message the class is defined as it is.
    if (classExchangesEnded()) return answer;
    if (!sendClassRequest(gSocket, name, classData, classDataLen)) return answer;

    AllocationContext context{jvmti, name};
    ClassReply reply = readClassReply(gSocket, &allocateFromVm, &context);
    noteServerAnswer(name, reply.replaced());
    if (reply.replaced()) {
        if (propVerbose > 1) agent_puts("Class definition uploaded.");
        *newClassData = reply.classData;
        *newClassDataLen = reply.length;
        answer.count = reply.count;
        answer.ids = reply.ids;
        *store = Store::Instrumented;
    } else if (reply.length == 0) {
        *store = Store::Unchanged;
    }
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
    if (propCachePath != nullptr || propVerbose > 2) {
        unsigned char digest[MD5_SIZE];
        md5_buffer(classData, static_cast<unsigned int>(classDataLen), digest);
        md5_sig_to_string(digest, digestText, MD5_STRING_SIZE);
        if (propVerbose > 2) agent_printf("MD5 sum: %s\n", digestText);
    }

    // An unusable entry (a name that cannot be a cache file) is a miss and
    // is never stored: the cache functions check that themselves.
    ServerAnswer answer;
    CacheLookupResult cached = CACHE_MISS;
    ClassCacheEntry entry;
    if (propCachePath != nullptr) {
        entry = makeCacheEntry(name, digestText);
        cached = lookupCachedClass(jvmti, entry, newClassDataLen, newClassData, &answer.count,
                                   &answer.ids);
    }
    if (cached != CACHE_MISS) noteCacheAnswer(name);
    if (cached == CACHE_MISS) {
        Store store = Store::Nothing;
        answer = exchangeWithServer(jvmti, name, classDataLen, classData, newClassDataLen,
                                    newClassData, &store);
        // The new bytes are still the hook's to read: the VM takes them on return.
        if (propCachePath != nullptr && store == Store::Instrumented) {
            cacheClass(entry, *newClassData, *newClassDataLen, answer.count, answer.ids);
        } else if (propCachePath != nullptr && store == Store::Unchanged) {
            cacheEmpty(entry);
        }
    }
    // After the lock: registering may call into Java. With no identifiers
    // of its own, it delivers any that setTraced could not take earlier on a
    // thread out of stack or heap.
    registerTracedMethods(jni, answer.count, answer.ids);
    fflush(stdout);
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
