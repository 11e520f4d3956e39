// A fake JNI environment for unit tests: a zero-initialised function table
// with the few slots the agent uses, recording every call.
//
//   fakejni::FakeJni jni;
//   jni.addMissingClass("quv/agent/AgentReady");
//   someAgentCode(jni.env());
//   EXPECT_THAT(jni.trace({"FindClass"}), ElementsAre("FindClass quv/agent/AgentReady"));
//
// Classes and methods exist unless declared missing; a failed lookup leaves
// NoClassDefFoundError / NoSuchMethodError pending, as the VM does. Pending
// exceptions are per thread. Static calls are decoded by their method's
// signature. Recording is thread safe, so several threads may share one env.
// Any other slot of the table is null: calling it crashes the test.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace fakejni {

// One Java argument of a Call*MethodV, decoded by the method's signature.
struct Arg {
    char type = 0;             // signature letter: Z B C S I J F D, or L for objects and arrays
    jlong integer = 0;         // Z B C S I J
    double real = 0;           // F D
    jobject object = nullptr;  // L
};

// One recorded JNI call.
struct Call {
    std::string function;  // "FindClass", "CallStaticVoidMethodV", ...
    // The function and its arguments, e.g. "FindClass quv/agent/TracedMethods",
    // "GetStaticMethodID quv/agent/TracedMethods.setTraced (I)V",
    // "CallStaticVoidMethodV quv/agent/TracedMethods.setTraced(5)".
    std::string text;
    std::string className;   // the class the call names, if any
    std::string methodName;  // method lookups and calls
    std::string signature;   // method lookups and calls
    std::vector<Arg> args;   // calls
    std::thread::id thread;
    bool exceptionPending = false;  // on the calling thread, when the call was made
};

class FakeJni {
  public:
    FakeJni() {
        holder_.env.functions = &table_;
        holder_.owner = this;
        table_.FindClass = &FindClass;
        table_.NewGlobalRef = &NewGlobalRef;
        table_.DeleteLocalRef = &DeleteLocalRef;
        table_.GetStaticMethodID = &GetStaticMethodID;
        table_.GetMethodID = &GetMethodID;
        table_.CallStaticVoidMethodV = &CallStaticVoidMethodV;
        table_.ExceptionCheck = &ExceptionCheck;
        table_.ExceptionOccurred = &ExceptionOccurred;
        table_.ExceptionClear = &ExceptionClear;
        table_.ExceptionDescribe = &ExceptionDescribe;
        table_.NewStringUTF = &NewStringUTF;
        table_.FatalError = &FatalError;
    }
    FakeJni(const FakeJni&) = delete;
    FakeJni& operator=(const FakeJni&) = delete;

    JNIEnv* env() { return &holder_.env; }

    // ---- configuration

    void addMissingClass(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        missingClasses_.insert(name);
    }
    void addMissingMethod(const std::string& className, const std::string& name,
                          const std::string& signature) {
        std::lock_guard<std::mutex> lock(mutex_);
        missingMethods_.insert(std::make_tuple(className, name, signature));
    }

    // Runs after each Call*Method is recorded, on the calling thread and
    // without the fake's lock: it may throwNew, or call back into agent code.
    std::function<void(const Call&)> onCall;

    // FatalError records the call, then (unless cleared) prints
    // "FatalError: <message>" to stderr and aborts.
    bool fatalErrorAborts = true;

    // ---- exceptions, per thread

    // Makes a new exception of the class pending on the calling thread.
    jthrowable throwNew(const std::string& className) {
        std::lock_guard<std::mutex> lock(mutex_);
        return throwLocked(className);
    }
    bool exceptionPending() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.count(std::this_thread::get_id()) != 0;
    }

    // ---- observations

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The text of every call, or of the calls to the given functions.
    std::vector<std::string> trace() const { return traceOf({}); }
    std::vector<std::string> trace(std::initializer_list<std::string> functions) const {
        return traceOf(std::set<std::string>(functions));
    }
    // The Call*Method calls of methods with this name.
    std::vector<Call> callsOf(const std::string& methodName) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Call> out;
        for (const Call& call : calls_) {
            if (call.function.rfind("Call", 0) == 0 && call.methodName == methodName) {
                out.push_back(call);
            }
        }
        return out;
    }
    // Calls made while an exception was pending, other than the ones JNI
    // allows then (the Exception* functions, DeleteLocalRef, FatalError).
    int misuses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Call& call : calls_) {
            if (call.exceptionPending && allowedWhilePending().count(call.function) == 0) n++;
        }
        return n;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    // A class reference: the class name; a string: its text; a throwable:
    // its class name; null: "null".
    std::string nameOf(jobject ref) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ref == nullptr ? "null" : asRef(ref)->object->name;
    }
    bool isGlobalRef(jobject ref) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ref != nullptr && asRef(ref)->global && !asRef(ref)->deleted;
    }
    bool isDeleted(jobject ref) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ref != nullptr && asRef(ref)->deleted;
    }

  private:
    enum class Kind { Class, String, Throwable };
    struct Object {
        Kind kind;
        std::string name;
    };
    struct Ref {
        Object* object;
        bool global;
        bool deleted;
    };
    struct Method {
        std::string className, name, signature;
        bool isStatic;
    };
    // JNIEnv first, so the env pointer the agent passes back leads to the fake.
    struct Holder {
        JNIEnv env;
        FakeJni* owner;
    };
    static_assert(std::is_standard_layout<Holder>::value, "env must be the first member");

    static FakeJni& self(JNIEnv* env) { return *reinterpret_cast<Holder*>(env)->owner; }

    static const std::set<std::string>& allowedWhilePending() {
        static const std::set<std::string> allowed{"ExceptionCheck", "ExceptionOccurred",
                                                   "ExceptionClear", "ExceptionDescribe",
                                                   "DeleteLocalRef", "FatalError"};
        return allowed;
    }

    std::vector<std::string> traceOf(const std::set<std::string>& functions) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const Call& call : calls_) {
            if (functions.empty() || functions.count(call.function) != 0) out.push_back(call.text);
        }
        return out;
    }

    // ---- state helpers; the caller holds mutex_

    static Ref* asRef(jobject ref) { return reinterpret_cast<Ref*>(ref); }
    jobject newRef(Object* object, bool global) {
        refs_.push_back(Ref{object, global, false});
        return reinterpret_cast<jobject>(&refs_.back());
    }
    Object* classObject(const std::string& name) {
        auto it = classes_.find(name);
        if (it != classes_.end()) return it->second;
        objects_.push_back(Object{Kind::Class, name});
        classes_[name] = &objects_.back();
        return &objects_.back();
    }
    jthrowable throwLocked(const std::string& className) {
        objects_.push_back(Object{Kind::Throwable, className});
        jobject ref = newRef(&objects_.back(), false);
        pending_[std::this_thread::get_id()] = asRef(ref)->object;
        return static_cast<jthrowable>(ref);
    }
    Call& record(const std::string& function, const std::string& detail) {
        Call call;
        call.function = function;
        call.text = detail.empty() ? function : function + " " + detail;
        call.thread = std::this_thread::get_id();
        call.exceptionPending = pending_.count(call.thread) != 0;
        calls_.push_back(std::move(call));
        return calls_.back();
    }
    std::string describe(jobject ref) const {
        if (ref == nullptr) return "null";
        const Object* object = asRef(ref)->object;
        switch (object->kind) {
            case Kind::String:
                return "\"" + object->name + "\"";
            case Kind::Throwable:
                return "<" + object->name + ">";
            default:
                return object->name;
        }
    }
    static std::string className(jobject ref) {
        return ref == nullptr ? "null" : asRef(ref)->object->name;
    }

    // Reads the arguments of a method call from args, by signature.
    std::vector<Arg> decode(const std::string& signature, va_list args, std::string* text) {
        std::vector<Arg> out;
        size_t i = signature.find('(') + 1;
        while (i < signature.size() && signature[i] != ')') {
            Arg arg;
            size_t start = i;
            while (signature[i] == '[') i++;
            if (signature[i] == 'L') i = signature.find(';', i);
            i++;
            if (i - start > 1) {  // a class or an array
                arg.type = 'L';
                arg.object = va_arg(args, jobject);
            } else {
                arg.type = signature[start];
                if (arg.type == 'J') {
                    arg.integer = va_arg(args, jlong);
                } else if (arg.type == 'F' || arg.type == 'D') {
                    arg.real = va_arg(args, double);
                } else {
                    arg.integer = va_arg(args, int);
                }
            }
            if (!out.empty()) *text += ", ";
            if (arg.type == 'L') {
                *text += describe(arg.object);
            } else if (arg.type == 'F' || arg.type == 'D') {
                *text += std::to_string(arg.real);
            } else {
                *text += std::to_string(arg.integer);
            }
            out.push_back(arg);
        }
        return out;
    }

    // ---- the table's functions

    static jclass JNICALL FindClass(JNIEnv* env, const char* name) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        fake.record("FindClass", name).className = name;
        if (fake.missingClasses_.count(name) != 0) {
            fake.throwLocked("java/lang/NoClassDefFoundError");
            return nullptr;
        }
        return static_cast<jclass>(fake.newRef(fake.classObject(name), false));
    }
    static jobject JNICALL NewGlobalRef(JNIEnv* env, jobject ref) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        fake.record("NewGlobalRef", fake.describe(ref));
        return ref == nullptr ? nullptr : fake.newRef(asRef(ref)->object, true);
    }
    static void JNICALL DeleteLocalRef(JNIEnv* env, jobject ref) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        fake.record("DeleteLocalRef", fake.describe(ref));
        if (ref != nullptr) asRef(ref)->deleted = true;
    }
    static jmethodID lookUp(JNIEnv* env, const char* function, jclass clazz, const char* name,
                            const char* signature, bool isStatic) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        std::string cls = className(clazz);
        Call& call = fake.record(function, cls + "." + name + " " + signature);
        call.className = cls;
        call.methodName = name;
        call.signature = signature;
        if (clazz == nullptr || fake.missingMethods_.count(std::make_tuple(cls, name, signature))) {
            fake.throwLocked("java/lang/NoSuchMethodError");
            return nullptr;
        }
        fake.methods_.push_back(Method{cls, name, signature, isStatic});
        return reinterpret_cast<jmethodID>(&fake.methods_.back());
    }
    static jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass clazz, const char* name,
                                               const char* signature) {
        return lookUp(env, "GetStaticMethodID", clazz, name, signature, true);
    }
    static jmethodID JNICALL GetMethodID(JNIEnv* env, jclass clazz, const char* name,
                                         const char* signature) {
        return lookUp(env, "GetMethodID", clazz, name, signature, false);
    }
    static void JNICALL CallStaticVoidMethodV(JNIEnv* env, jclass clazz, jmethodID methodId,
                                              va_list args) {
        FakeJni& fake = self(env);
        Call copy;
        {
            std::lock_guard<std::mutex> lock(fake.mutex_);
            const Method* method = reinterpret_cast<const Method*>(methodId);
            std::string argText;
            std::vector<Arg> decoded = fake.decode(method->signature, args, &argText);
            std::string cls = className(clazz);
            Call& call = fake.record("CallStaticVoidMethodV",
                                     cls + "." + method->name + "(" + argText + ")");
            call.className = cls;
            call.methodName = method->name;
            call.signature = method->signature;
            call.args = std::move(decoded);
            copy = call;
        }
        if (fake.onCall) fake.onCall(copy);
    }
    static jboolean JNICALL ExceptionCheck(JNIEnv* env) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        return fake.record("ExceptionCheck", "").exceptionPending ? JNI_TRUE : JNI_FALSE;
    }
    static jthrowable JNICALL ExceptionOccurred(JNIEnv* env) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        fake.record("ExceptionOccurred", "");
        auto it = fake.pending_.find(std::this_thread::get_id());
        if (it == fake.pending_.end()) return nullptr;
        return static_cast<jthrowable>(fake.newRef(it->second, false));
    }
    static void JNICALL ExceptionClear(JNIEnv* env) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        fake.record("ExceptionClear", "");
        fake.pending_.erase(std::this_thread::get_id());
    }
    // Like the VM's: prints the exception and clears it.
    static void JNICALL ExceptionDescribe(JNIEnv* env) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        auto it = fake.pending_.find(std::this_thread::get_id());
        std::string name = it == fake.pending_.end() ? "" : it->second->name;
        fake.record("ExceptionDescribe", name);
        if (it != fake.pending_.end()) {
            fprintf(stderr, "fake JNI exception: %s\n", name.c_str());
            fake.pending_.erase(it);
        }
    }
    static jstring JNICALL NewStringUTF(JNIEnv* env, const char* text) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        fake.record("NewStringUTF", text == nullptr ? "null" : text);
        if (text == nullptr) return nullptr;
        fake.objects_.push_back(Object{Kind::String, text});
        return static_cast<jstring>(fake.newRef(&fake.objects_.back(), false));
    }
    static void JNICALL FatalError(JNIEnv* env, const char* message) {
        FakeJni& fake = self(env);
        {
            std::lock_guard<std::mutex> lock(fake.mutex_);
            fake.record("FatalError", message == nullptr ? "" : message);
        }
        if (fake.fatalErrorAborts) {
            fprintf(stderr, "FatalError: %s\n", message == nullptr ? "" : message);
            std::abort();
        }
    }

    JNINativeInterface_ table_{};
    Holder holder_{};

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::deque<Object> objects_;
    std::deque<Ref> refs_;
    std::deque<Method> methods_;
    std::map<std::string, Object*> classes_;
    std::map<std::thread::id, Object*> pending_;
    std::set<std::string> missingClasses_;
    std::set<std::tuple<std::string, std::string, std::string>> missingMethods_;
};

}  // namespace fakejni
