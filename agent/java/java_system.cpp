#include "java/java_system.h"

namespace {

// Any exception a lookup or call left: cleared, and reported as false.
bool cleared(JNIEnv* env) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
}

std::string utf8Of(JNIEnv* env, jstring text) {
    if (text == nullptr) return "";
    const char* chars = env->GetStringUTFChars(text, nullptr);
    if (chars == nullptr) {
        cleared(env);
        return "";
    }
    std::string out(chars);
    env->ReleaseStringUTFChars(text, chars);
    return out;
}

}  // namespace

bool setJavaSystemProperty(JNIEnv* env, const char* name, const char* value) {
    jclass system = env->FindClass("java/lang/System");
    if (system == nullptr) {
        cleared(env);
        return false;
    }
    bool done = false;
    jmethodID set = env->GetStaticMethodID(
        system, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
    jstring jname = set != nullptr ? env->NewStringUTF(name) : nullptr;
    jstring jtext = jname != nullptr ? env->NewStringUTF(value) : nullptr;
    if (jtext != nullptr) {
        jobject old = env->CallStaticObjectMethod(system, set, jname, jtext);
        done = !env->ExceptionCheck();
        if (old != nullptr) env->DeleteLocalRef(old);
    }
    cleared(env);
    if (jtext != nullptr) env->DeleteLocalRef(jtext);
    if (jname != nullptr) env->DeleteLocalRef(jname);
    env->DeleteLocalRef(system);
    return done;
}

std::vector<std::string> vmInputArguments(JNIEnv* env) {
    std::vector<std::string> args;
    jclass vm = env->FindClass("jdk/internal/misc/VM");
    if (vm == nullptr) {
        cleared(env);
        return args;
    }
    jmethodID get = env->GetStaticMethodID(vm, "getRuntimeArguments", "()[Ljava/lang/String;");
    auto array =
        get != nullptr ? static_cast<jobjectArray>(env->CallStaticObjectMethod(vm, get)) : nullptr;
    if (array != nullptr && !env->ExceptionCheck()) {
        const jsize n = env->GetArrayLength(array);
        for (jsize i = 0; i < n; ++i) {
            auto arg = static_cast<jstring>(env->GetObjectArrayElement(array, i));
            if (env->ExceptionCheck()) break;
            args.push_back(utf8Of(env, arg));
            if (arg != nullptr) env->DeleteLocalRef(arg);
        }
    }
    cleared(env);
    if (array != nullptr) env->DeleteLocalRef(array);
    env->DeleteLocalRef(vm);
    return args;
}
