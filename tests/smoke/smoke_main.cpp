// A Windows program that loads the agent DLL the way a Windows JVM does and
// drives it through the JVMTI slots the agent uses, with a fake VM:
//
//   quv-smoke.exe <dll> <port> <cache-dir> [<name>=<value> | <name>]...
//
// The trailing arguments set a system property, or remove one the program
// sets by default. It resolves the entry points by name (32-bit: also
// stdcall-decorated, with and without the leading underscore, at one
// address), calls Agent_OnLoad (which connects to 127.0.0.1:<port>), the
// installed class file load hook for two classes, the VM start callback with a
// fake JNI environment (tests/unit/fake_jni.h, only the slots the agent uses),
// the hook for a third class, the two natives, the exception callback for a
// reported and an ignored method, then Agent_OnUnload. Every call goes
// through the JNICALL (on 32-bit, __stdcall) pointer types a VM uses. Each
// step prints one "smoke: " line, each Java call the agent makes one
// "smoke: call ..." line; the driver on the other side of the connection
// checks them and what its server received.
#include <jvmti.h>
#ifdef _WIN32
#include <windows.h>
#else
#include "posix_shim.h"
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fake_jni.h"

namespace {

fakejni::FakeJni* jni = nullptr;
std::map<jobject, jlong> tags;

std::map<std::string, std::string> properties;
jvmtiEventCallbacks installed;
int allocations = 0;
int deallocations = 0;

// Straight to the handle, past any C runtime, as a Windows VM's own output
// goes: the agent's lines come out in order with these only if the agent
// hands each one to the handle when it prints it.
void say(const char* format, ...) {
    char line[1024] = "smoke: ";
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + 7, sizeof line - 9, format, args);
    va_end(args);
    std::strcat(line, "\r\n");
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(std::strlen(line)),
              &written, nullptr);
}

[[noreturn]] void fail(const char* what) {
    say("FAILED %s", what);
    std::exit(2);
}

char* copyOf(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

jvmtiError JNICALL fakeGetSystemProperty(jvmtiEnv*, const char* name, char** value) {
    auto it = properties.find(name);
    if (it == properties.end()) return JVMTI_ERROR_NOT_AVAILABLE;
    *value = copyOf(it->second);
    return JVMTI_ERROR_NONE;
}

// The companion classes beside the library go on the boot class path.
jvmtiError JNICALL fakeAddToBootstrapClassLoaderSearch(jvmtiEnv*, const char* segment) {
    if (segment == nullptr || *segment == '\0') return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeAllocate(jvmtiEnv*, jlong size, unsigned char** mem) {
    if (size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    *mem = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : static_cast<size_t>(size)));
    ++allocations;
    return *mem != nullptr ? JVMTI_ERROR_NONE : JVMTI_ERROR_OUT_OF_MEMORY;
}

jvmtiError JNICALL fakeDeallocate(jvmtiEnv*, unsigned char* mem) {
    std::free(mem);
    ++deallocations;
    return JVMTI_ERROR_NONE;
}

// The agent reads agent-output with an environment of its own and lets it go.
jvmtiError JNICALL fakeDisposeEnvironment(jvmtiEnv*) { return JVMTI_ERROR_NONE; }

jvmtiError JNICALL fakeGetCapabilities(jvmtiEnv*, jvmtiCapabilities* caps) {
    std::memset(caps, 0, sizeof *caps);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetPotentialCapabilities(jvmtiEnv*, jvmtiCapabilities* caps) {
    std::memset(caps, 0xff, sizeof *caps);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeAddCapabilities(jvmtiEnv*, const jvmtiCapabilities*) {
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeSetEventCallbacks(jvmtiEnv*, const jvmtiEventCallbacks* callbacks,
                                         jint size) {
    if (size != static_cast<jint>(sizeof installed)) fail("SetEventCallbacks size");
    std::memcpy(&installed, callbacks, sizeof installed);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeSetEventNotificationMode(jvmtiEnv*, jvmtiEventMode mode, jvmtiEvent event,
                                                jthread, ...) {
    say("event %d %s", static_cast<int>(event), mode == JVMTI_ENABLE ? "enabled" : "disabled");
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetErrorName(jvmtiEnv*, jvmtiError, char** name) {
    *name = copyOf("FAKE_ERROR");
    ++allocations;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetVersionNumber(jvmtiEnv*, jint* version) {
    *version = 0x30110000;  // JDK 17
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetTag(jvmtiEnv*, jobject object, jlong* tag) {
    auto it = tags.find(object);
    *tag = it == tags.end() ? 0 : it->second;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeSetTag(jvmtiEnv*, jobject object, jlong tag) {
    tags[object] = tag;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetMethodName(jvmtiEnv*, jmethodID method, char** name, char** signature,
                                     char** generic) {
    const fakejni::Method m = jni->methodOf(method);
    if (name != nullptr) *name = copyOf(m.name);
    if (signature != nullptr) *signature = copyOf(m.signature);
    if (generic != nullptr) *generic = nullptr;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetMethodDeclaringClass(jvmtiEnv*, jmethodID method, jclass* klass) {
    *klass = jni->classRef(jni->methodOf(method).className);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetClassSignature(jvmtiEnv*, jclass klass, char** signature,
                                         char** generic) {
    if (signature != nullptr) *signature = copyOf("L" + jni->nameOf(klass) + ";");
    if (generic != nullptr) *generic = nullptr;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetJLocationFormat(jvmtiEnv*, jvmtiJlocationFormat* format) {
    *format = JVMTI_JLOCATION_JVMBCI;
    return JVMTI_ERROR_NONE;
}

// Slots the agent is not expected to call stay null: a call faults loudly.
jvmtiInterface_1_ jvmtiTable;
_jvmtiEnv jvmtiEnvironment;
jint requestedVersion = 0;

jint JNICALL fakeGetEnv(JavaVM*, void** env, jint version) {
    requestedVersion = version;
    *env = &jvmtiEnvironment;
    return JNI_OK;
}

JNIInvokeInterface_ vmTable;
JavaVM_ vm;

using OnLoad = jint(JNICALL*)(JavaVM*, char*, void*);
using OnUnload = void(JNICALL*)(JavaVM*);
using GetHostId = jint(JNICALL*)(JNIEnv*, jclass);
using IdentityGet = jlong(JNICALL*)(JNIEnv*, jclass, jobject);

// The entry point by its plain name; on 32-bit also by "name@bytes" and
// "_name@bytes", the names a 32-bit VM looks for first, at one address.
template <typename F>
F resolve(HMODULE dll, const char* plain, int bytes) {
    FARPROC p = GetProcAddress(dll, plain);
    if (p == nullptr) fail(plain);
    const std::string decorated = std::string(plain) + "@" + std::to_string(bytes);
    const std::string underscored = "_" + decorated;
    if (sizeof(void*) == 4) {
        FARPROC d = GetProcAddress(dll, decorated.c_str());
        FARPROC u = GetProcAddress(dll, underscored.c_str());
        if (d == nullptr) fail(decorated.c_str());
        if (u == nullptr) fail(underscored.c_str());
        if (d != p || u != p) fail("decorated names at another address");
        say("resolved %s, %s and %s at one address", plain, decorated.c_str(), underscored.c_str());
    } else {
        if (GetProcAddress(dll, decorated.c_str()) != nullptr ||
            GetProcAddress(dll, underscored.c_str()) != nullptr)
            fail("a decorated name in a 64-bit DLL");
        say("resolved %s", plain);
    }
    return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

void loadClass(const char* name, const std::string& bytes) {
    jint newLength = -1;
    unsigned char* newBytes = nullptr;
    installed.ClassFileLoadHook(&jvmtiEnvironment, jni->env(), nullptr, nullptr, name, nullptr,
                                static_cast<jint>(bytes.size()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), &newLength,
                                &newBytes);
    if (newBytes == nullptr) {
        say("class %s unchanged", name);
        return;
    }
    std::string answer(reinterpret_cast<const char*>(newBytes), static_cast<size_t>(newLength));
    std::free(newBytes);  // the VM's to release, allocated by the fake Allocate
    say("class %s replaced by %d bytes: %s", name, static_cast<int>(newLength), answer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <dll> <port> <cache-dir> [<name>=<value> | <name>]...\n",
                     argv[0]);
        return 2;
    }
    properties = {{"collector-host", "127.0.0.1"},
                  {"collector-port", argv[2]},
                  {"agent-cache-path", argv[3]},
                  {"client-name", "smoke"},
                  {"agent-verbose", "1"}};
    for (int i = 4; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq == nullptr) {
            properties.erase(argv[i]);
        } else {
            properties[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
        }
    }

    jvmtiTable.GetSystemProperty = &fakeGetSystemProperty;
    jvmtiTable.AddToBootstrapClassLoaderSearch = &fakeAddToBootstrapClassLoaderSearch;
    jvmtiTable.Allocate = &fakeAllocate;
    jvmtiTable.Deallocate = &fakeDeallocate;
    jvmtiTable.DisposeEnvironment = &fakeDisposeEnvironment;
    jvmtiTable.GetCapabilities = &fakeGetCapabilities;
    jvmtiTable.GetPotentialCapabilities = &fakeGetPotentialCapabilities;
    jvmtiTable.AddCapabilities = &fakeAddCapabilities;
    jvmtiTable.SetEventCallbacks = &fakeSetEventCallbacks;
    jvmtiTable.SetEventNotificationMode = &fakeSetEventNotificationMode;
    jvmtiTable.GetErrorName = &fakeGetErrorName;
    jvmtiTable.GetVersionNumber = &fakeGetVersionNumber;
    jvmtiTable.GetTag = &fakeGetTag;
    jvmtiTable.SetTag = &fakeSetTag;
    jvmtiTable.GetMethodName = &fakeGetMethodName;
    jvmtiTable.GetMethodDeclaringClass = &fakeGetMethodDeclaringClass;
    jvmtiTable.GetClassSignature = &fakeGetClassSignature;
    jvmtiTable.GetJLocationFormat = &fakeGetJLocationFormat;
    jvmtiEnvironment.functions = &jvmtiTable;
    vmTable.GetEnv = &fakeGetEnv;
    vm.functions = &vmTable;

    fakejni::FakeJni fake;
    jni = &fake;
    fake.onCall = [](const fakejni::Call& call) {
        say("call %s", call.text.substr(call.function.size() + 1).c_str());
    };

    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) fail("LoadLibrary");
    auto onLoad = resolve<OnLoad>(dll, "Agent_OnLoad", 12);
    auto onUnload = resolve<OnUnload>(dll, "Agent_OnUnload", 4);
    auto getHostId = resolve<GetHostId>(dll, "Java_quv_agent_EventCollector_getHostId", 8);
    auto identityGet = resolve<IdentityGet>(dll, "Java_quv_agent_ObjectIdentity_get", 12);

    jint rc = onLoad(&vm, nullptr, nullptr);
    say("Agent_OnLoad returned %d, JVMTI version 0x%08x", static_cast<int>(rc),
        static_cast<unsigned>(requestedVersion));
    if (rc != 0) return 1;
    if (installed.ClassFileLoadHook == nullptr) fail("no class file load hook");
    if (installed.VMStart == nullptr) fail("no VM start callback");

    // Before VM start: the traced ids wait in the agent.
    loadClass("smoke/Replaced", "original bytes of smoke/Replaced");
    loadClass("smoke/Unchanged", "original bytes of smoke/Unchanged");
    installed.VMStart(&jvmtiEnvironment, fake.env());
    say("VMStart returned");
    loadClass("smoke/After", "original bytes of smoke/After");

    say("getHostId returned %d", static_cast<int>(getHostId(fake.env(), nullptr)));
    jobject object = fake.classRef("smoke/Identified");
    const jlong first = identityGet(fake.env(), nullptr, object);
    const jlong again = identityGet(fake.env(), nullptr, object);
    say("ObjectIdentity.get returned %lld, then %lld", static_cast<long long>(first),
        static_cast<long long>(again));

    if (installed.Exception != nullptr) {
        const jmethodID thrower = fake.methodId("smoke/Thrower", "run", "()V");
        installed.Exception(&jvmtiEnvironment, fake.env(), nullptr, thrower, 17,
                            fake.newThrowable("java/lang/IllegalStateException"), nullptr, 0);
        say("exception in smoke/Thrower.run delivered");
        const jmethodID ignored = fake.methodId("java/lang/ClassLoader", "findClass",
                                                "(Ljava/lang/String;)Ljava/lang/Class;");
        installed.Exception(&jvmtiEnvironment, fake.env(), nullptr, ignored, 5,
                            fake.newThrowable("java/lang/ClassNotFoundException"), nullptr, 0);
        say("exception in java/lang/ClassLoader.findClass delivered");
    }
    if (fake.exceptionPending()) fail("an exception left pending");
    onUnload(&vm);
    say("Agent_OnUnload returned");
    return 0;
}
