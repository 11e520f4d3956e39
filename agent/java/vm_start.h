// VM start: binds the companion methods and hands over buffered identifiers.
#pragma once

#include <jvmti.h>

void JNICALL cbVMStart(jvmtiEnv* jvmti, JNIEnv* env);
