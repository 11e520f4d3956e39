// The class file load hook: every class the VM is about to define.
#pragma once

#include <jvmti.h>

void JNICALL cbClassFileLoadHook(jvmtiEnv* jvmti_env, JNIEnv* jni_env, jclass class_being_redefined,
                                 jobject loader, const char* name, jobject protection_domain,
                                 jint class_data_len, const unsigned char* class_data,
                                 jint* new_class_data_len, unsigned char** new_class_data);
