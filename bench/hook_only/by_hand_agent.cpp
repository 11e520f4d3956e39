// The quv agent's class path done by hand, as a floor for whole JVM runs: a
// JVMTI agent with the same capabilities and events whose class hook does
// the agent's work with plain system calls and none of its code
// (bench/floor.h). Per class: the MD5 and the cache lookup (open/fstat/read
// of the .class and the .tm) when a cache is set; on a miss the exchange on
// one raw socket under a mutex; then, outside it, the store (.tm and .class,
// each under a fresh temporary name and renamed, or the empty .class). Traced
// ids are read and dropped: nothing is registered.
//
// With "exceptions" it also captures exceptions as the agent does: the
// exception event is on from the start, VM start binds
// quv/agent/ExceptionGeneratedReceiver.exceptionGenerated, and from then on
// each exception event takes the method's name and signature, its
// class's signature and the location format from JVMTI, makes the three
// strings and calls the receiver (a thread-local flag keeps a report from
// reporting itself).
//
//   -agentpath:libbench_by_hand.so=<port>[,cache=<dir>][,skip][,exceptions]
//       skip: core classes (java/, sun/, com/sun/) are not sent, and the
//       early class hook is not asked for
#include <jvmti.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "floor.h"

namespace {

jvmtiEnv* gJvmti = nullptr;
int gSocket = -1;
std::mutex gLoad;
std::string gCache;  // empty: no cache
std::string gPrefix(32, '0');
bool gSkipCore = false;

bool startsWith(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

unsigned char* allocateFromVm(size_t n) {
    unsigned char* mem = nullptr;
    if (gJvmti->Allocate(static_cast<jlong>(n), &mem) != JVMTI_ERROR_NONE) abort();
    return mem;
}

// A hit: the new bytes read straight into VM memory, or unchanged. False on a miss.
bool lookup(const std::string& stem, jint* newLength, unsigned char** newData) {
    const int fd = open((stem + ".class").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) abort();
    const size_t n = static_cast<size_t>(st.st_size);
    if (n == 0) {
        close(fd);
        return true;
    }
    unsigned char* bytes = allocateFromVm(n);
    if (read(fd, bytes, n) != static_cast<ssize_t>(n)) abort();
    close(fd);
    unsigned char* tm = nullptr;
    size_t tmSize = 0;
    if (!byhand::readFile(stem + ".tm", &tm, &tmSize)) {
        gJvmti->Deallocate(bytes);
        return false;
    }
    free(tm);
    *newData = bytes;
    *newLength = static_cast<jint>(n);
    return true;
}

void JNICALL onClassFileLoad(jvmtiEnv*, JNIEnv*, jclass, jobject, const char* name, jobject,
                             jint length, const unsigned char* data, jint* newLength,
                             unsigned char** newData) {
    if (name == nullptr || startsWith(name, "quv/agent/")) return;
    if (gSkipCore &&
        (startsWith(name, "java/") || startsWith(name, "sun/") || startsWith(name, "com/sun/"))) {
        return;
    }
    std::string stem;
    if (!gCache.empty()) {
        stem = byhand::entryStem(gCache, gPrefix, name,
                                 byhand::md5Hex(data, static_cast<size_t>(length)));
        if (lookup(stem, newLength, newData)) return;
    }
    byhand::Reply reply;
    {
        std::lock_guard<std::mutex> lock(gLoad);
        if (!byhand::exchange(gSocket, name, data, length, &reply, &allocateFromVm)) abort();
    }
    if (reply.length > 0) {
        *newData = reply.bytes;
        *newLength = reply.length;
    }
    if (gCache.empty()) return;
    if (reply.length > 0) {
        byhand::storeEntry(stem, reply.bytes, static_cast<size_t>(reply.length), reply.count,
                           reply.ids);
    } else {
        byhand::storeEmpty(stem);
    }
}

bool gExceptions = false;
jclass gReceiver = nullptr;
std::atomic<jmethodID> gReport{nullptr};  // set once the receiver is bound
thread_local bool tReporting = false;

void JNICALL onException(jvmtiEnv* jvmti, JNIEnv* env, jthread, jmethodID method,
                         jlocation location, jobject exception, jmethodID, jlocation) {
    const jmethodID report = gReport.load(std::memory_order_acquire);
    if (report == nullptr || tReporting) return;
    tReporting = true;
    char *name = nullptr, *sig = nullptr, *classSig = nullptr;
    jclass klass = nullptr;
    jvmtiJlocationFormat format = JVMTI_JLOCATION_OTHER;
    if (jvmti->GetMethodName(method, &name, &sig, nullptr) == JVMTI_ERROR_NONE &&
        jvmti->GetMethodDeclaringClass(method, &klass) == JVMTI_ERROR_NONE &&
        jvmti->GetClassSignature(klass, &classSig, nullptr) == JVMTI_ERROR_NONE &&
        jvmti->GetJLocationFormat(&format) == JVMTI_ERROR_NONE) {
        const jint bci = format == JVMTI_JLOCATION_JVMBCI ? static_cast<jint>(location) : -1;
        jstring c = env->NewStringUTF(classSig);
        jstring g = c != nullptr ? env->NewStringUTF(sig) : nullptr;
        jstring n = g != nullptr ? env->NewStringUTF(name) : nullptr;
        if (n != nullptr) env->CallStaticVoidMethod(gReceiver, report, n, g, c, bci, exception);
    }
    for (char* p : {name, sig, classSig}) jvmti->Deallocate(reinterpret_cast<unsigned char*>(p));
    tReporting = false;
}

void JNICALL onVMStart(jvmtiEnv*, JNIEnv* env) {
    if (!gExceptions) return;
    jclass receiver = env->FindClass("quv/agent/ExceptionGeneratedReceiver");
    if (receiver == nullptr) abort();
    const jmethodID report = env->GetStaticMethodID(
        receiver, "exceptionGenerated",
        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;ILjava/lang/Throwable;)V");
    if (report == nullptr) abort();
    gReceiver = static_cast<jclass>(env->NewGlobalRef(receiver));
    gReport.store(report, std::memory_order_release);
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    if (vm->GetEnv(reinterpret_cast<void**>(&gJvmti), JVMTI_VERSION_1_2) != JNI_OK) return -1;
    const std::string opts = options != nullptr ? options : "";
    size_t start = 0;
    int port = 0;
    while (start <= opts.size()) {
        size_t comma = opts.find(',', start);
        if (comma == std::string::npos) comma = opts.size();
        const std::string item = opts.substr(start, comma - start);
        if (item.rfind("cache=", 0) == 0) {
            gCache = item.substr(6);
        } else if (item == "skip") {
            gSkipCore = true;
        } else if (item == "exceptions") {
            gExceptions = true;
        } else if (!item.empty()) {
            port = atoi(item.c_str());
        }
        start = comma + 1;
    }
    gSocket = byhand::connectServer(port, "by-hand");
    if (gSocket < 0) return -1;
    jvmtiCapabilities caps;
    memset(&caps, 0, sizeof caps);
    caps.can_tag_objects = 1;
    caps.can_generate_all_class_hook_events = 1;
    if (!gSkipCore) caps.can_generate_early_class_hook_events = 1;
    if (gExceptions) caps.can_generate_exception_events = 1;
    if (gJvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return -1;
    jvmtiEventCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.ClassFileLoadHook = &onClassFileLoad;
    callbacks.VMStart = &onVMStart;
    callbacks.Exception = &onException;
    if (gJvmti->SetEventCallbacks(&callbacks, sizeof callbacks) != JVMTI_ERROR_NONE) return -1;
    gJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
    gJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_START, nullptr);
    // Events before VM start find no receiver bound and are dropped.
    if (gExceptions) gJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_EXCEPTION, nullptr);
    return 0;
}
