// A fake JNI environment for unit tests: a zero-initialised function table
// with the few slots the agent uses, recording every call.
//
//   fakejni::FakeJni jni;
//   jni.addMissingClass("quv/agent/AgentReady");
//   someAgentCode(jni.env());
//   EXPECT_THAT(jni.trace({"FindClass"}), ElementsAre("FindClass quv/agent/AgentReady"));
//
// Classes and methods exist unless declared missing; a failed lookup leaves
// NoClassDefFoundError / NoSuchMethodError pending, as the VM does. A method
// is found by either lookup unless declared static, as GetMethodID does not
// find static methods. Lookups give one jmethodID per class, name and
// signature. Pending exceptions are per thread; a throwable is an instance of
// exactly the class it was made with (no superclasses). Lookups and string
// allocations can be scripted to fail, leaving a given throwable pending.
// Static calls are decoded by their method's signature. Recording is thread
// safe, so several threads may share one env. Every slot is a JNICALL
// function (stdcall on 32-bit Windows); any other slot of the table is null:
// calling it crashes the test.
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

// A method the fake hands out ids for.
struct Method {
    std::string className;  // internal form, e.g. quv/agent/TracedMethods
    std::string name;
    std::string signature;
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
        table_.CallStaticObjectMethodV = &CallStaticObjectMethodV;
        table_.IsInstanceOf = &IsInstanceOf;
        table_.Throw = &Throw;
        table_.DeleteGlobalRef = &DeleteGlobalRef;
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
    // A static method: GetMethodID does not find it.
    void addStaticMethod(const std::string& className, const std::string& name,
                         const std::string& signature) {
        std::lock_guard<std::mutex> lock(mutex_);
        staticMethods_.insert(std::make_tuple(className, name, signature));
    }
    // Every class and method exists again.
    void clearMissing() {
        std::lock_guard<std::mutex> lock(mutex_);
        missingClasses_.clear();
        missingMethods_.clear();
    }

    // Scripted failures of FindClass, GetMethodID, GetStaticMethodID and
    // NewStringUTF: the call is recorded, then returns null with a new
    // throwable of the class pending, as the VM does when the thread is out
    // of stack or the heap is full.
    //
    // The next call whose text (as recorded, e.g. "FindClass java/lang/Object")
    // is this fails once.
    void failOnce(const std::string& callText, const std::string& throwableClass) {
        std::lock_guard<std::mutex> lock(mutex_);
        failOnce_[callText] = throwableClass;
    }
    // Every call of the function (e.g. "NewStringUTF") fails, until
    // clearFailures.
    void failEvery(const std::string& function, const std::string& throwableClass) {
        std::lock_guard<std::mutex> lock(mutex_);
        failEvery_[function] = throwableClass;
    }
    void clearFailures() {
        std::lock_guard<std::mutex> lock(mutex_);
        failOnce_.clear();
        failEvery_.clear();
    }
    // The one-time failures not made yet.
    size_t failuresLeft() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failOnce_.size();
    }

    // Runs after each Call*Method is recorded, on the calling thread and
    // without the fake's lock: it may throwNew, or call back into agent code.
    std::function<void(const Call&)> onCall;
    // Runs inside each FindClass, after it is recorded and before the class
    // is found (or a failure made), on the calling thread and without the
    // fake's lock: where the VM would load the class and raise its events.
    std::function<void(const Call&)> onFindClass;

    // FatalError records the call, then (unless fatalErrorAborts is cleared)
    // prints "FatalError: <message>" to stderr, with a newline unless the
    // message ends with one, and ends the process: with abort(), or with
    // _Exit(fatalErrorExitStatus) when that is 0 or more.
    bool fatalErrorAborts = true;
    int fatalErrorExitStatus = -1;

    // ---- exceptions, per thread

    // Makes a new exception of the class pending on the calling thread.
    jthrowable throwNew(const std::string& className) {
        std::lock_guard<std::mutex> lock(mutex_);
        return throwLocked(className);
    }
    // A local reference to a new throwable of the class, not thrown: the
    // exception an event reports.
    jthrowable newThrowable(const std::string& className) {
        std::lock_guard<std::mutex> lock(mutex_);
        objects_.push_back(Object{Kind::Throwable, className});
        return static_cast<jthrowable>(newRef(&objects_.back(), false));
    }

    // ---- objects handed out without a call, for fakes of other interfaces

    // A new local reference to the class, as FindClass would give it.
    jclass classRef(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<jclass>(newRef(classObject(name), false));
    }
    // The id GetMethodID or GetStaticMethodID gives for the method.
    jmethodID methodId(const std::string& className, const std::string& name,
                       const std::string& signature) {
        std::lock_guard<std::mutex> lock(mutex_);
        return internMethod(className, name, signature);
    }
    // The method of an id the fake handed out.
    Method methodOf(jmethodID id) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return *reinterpret_cast<const Method*>(id);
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
    // How many calls had exactly this text.
    int count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Call& call : calls_) n += call.text == text ? 1 : 0;
        return n;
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
    jmethodID internMethod(const std::string& className, const std::string& name,
                           const std::string& signature) {
        auto key = std::make_tuple(className, name, signature);
        auto it = methods_.emplace(key, Method{className, name, signature}).first;
        return reinterpret_cast<jmethodID>(&it->second);
    }
    // Consumes a scripted failure of the call just recorded, leaving its
    // throwable pending.
    bool scriptedFailure(const Call& call) {
        std::string throwable;
        auto once = failOnce_.find(call.text);
        if (once != failOnce_.end()) {
            throwable = once->second;
            failOnce_.erase(once);
        } else {
            auto every = failEvery_.find(call.function);
            if (every == failEvery_.end()) return false;
            throwable = every->second;
        }
        throwLocked(throwable);
        return true;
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
        std::unique_lock<std::mutex> lock(fake.mutex_);
        Call& call = fake.record("FindClass", name);
        call.className = name;
        if (fake.onFindClass) {
            Call copy = call;
            lock.unlock();
            fake.onFindClass(copy);
            lock.lock();
            if (fake.scriptedFailure(copy)) return nullptr;
        } else if (fake.scriptedFailure(call)) {
            return nullptr;
        }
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
        self(env).deleteRef("DeleteLocalRef", ref);
    }
    static void JNICALL DeleteGlobalRef(JNIEnv* env, jobject ref) {
        self(env).deleteRef("DeleteGlobalRef", ref);
    }
    void deleteRef(const char* function, jobject ref) {
        std::lock_guard<std::mutex> lock(mutex_);
        record(function, describe(ref));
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
        if (fake.scriptedFailure(call)) return nullptr;
        auto key = std::make_tuple(cls, std::string(name), std::string(signature));
        if (clazz == nullptr || fake.missingMethods_.count(key) != 0 ||
            (!isStatic && fake.staticMethods_.count(key) != 0)) {
            fake.throwLocked("java/lang/NoSuchMethodError");
            return nullptr;
        }
        return fake.internMethod(cls, name, signature);
    }
    static jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass clazz, const char* name,
                                               const char* signature) {
        return lookUp(env, "GetStaticMethodID", clazz, name, signature, true);
    }
    static jmethodID JNICALL GetMethodID(JNIEnv* env, jclass clazz, const char* name,
                                         const char* signature) {
        return lookUp(env, "GetMethodID", clazz, name, signature, false);
    }
    // A static method that returns an object: recorded; it returns null.
    static jobject JNICALL CallStaticObjectMethodV(JNIEnv* env, jclass clazz, jmethodID methodId,
                                                   va_list) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        const Method* method = reinterpret_cast<const Method*>(methodId);
        fake.record("CallStaticObjectMethodV", className(clazz) + "." + method->name + "()");
        return nullptr;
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
    // An object is an instance of its own class only; every class reference
    // is a java/lang/Class, every string a java/lang/String.
    static jboolean JNICALL IsInstanceOf(JNIEnv* env, jobject object, jclass clazz) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        fake.record("IsInstanceOf", fake.describe(object) + " " + fake.describe(clazz));
        if (object == nullptr) return JNI_TRUE;  // as the VM: null is an instance of any class
        const Object* o = asRef(object)->object;
        std::string of = o->kind == Kind::Throwable ? o->name
                         : o->kind == Kind::Class   ? "java/lang/Class"
                                                    : "java/lang/String";
        return of == className(clazz) ? JNI_TRUE : JNI_FALSE;
    }
    static jint JNICALL Throw(JNIEnv* env, jthrowable throwable) {
        FakeJni& fake = self(env);
        std::lock_guard<std::mutex> lock(fake.mutex_);
        fake.record("Throw", fake.describe(throwable));
        if (throwable == nullptr) return JNI_ERR;
        fake.pending_[std::this_thread::get_id()] = asRef(throwable)->object;
        return JNI_OK;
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
        const Call& call = fake.record("NewStringUTF", text == nullptr ? "null" : text);
        if (text == nullptr || fake.scriptedFailure(call)) return nullptr;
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
            std::string text = message == nullptr ? "" : message;
            if (text.empty() || text.back() != '\n') text += '\n';
            fprintf(stderr, "FatalError: %s", text.c_str());
            fflush(stderr);
            if (fake.fatalErrorExitStatus >= 0) std::_Exit(fake.fatalErrorExitStatus);
            std::abort();
        }
    }

    JNINativeInterface_ table_{};
    Holder holder_{};

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::deque<Object> objects_;
    std::deque<Ref> refs_;
    std::map<std::tuple<std::string, std::string, std::string>, Method> methods_;
    std::map<std::string, Object*> classes_;
    std::map<std::thread::id, Object*> pending_;
    std::set<std::string> missingClasses_;
    std::set<std::tuple<std::string, std::string, std::string>> missingMethods_;
    std::set<std::tuple<std::string, std::string, std::string>> staticMethods_;
    std::map<std::string, std::string> failOnce_;   // call text -> throwable class
    std::map<std::string, std::string> failEvery_;  // function -> throwable class
};

}  // namespace fakejni
