// Two things of the Java runtime the agent asks for at VM start, each
// leaving no Java exception pending.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

// System.setProperty(name, value). False when it could not be done.
bool setJavaSystemProperty(JNIEnv* env, const char* name, const char* value);

// The VM's input arguments (as the management interface gives them: the
// command line's and JAVA_TOOL_OPTIONS' VM options), or none when this
// runtime does not say (jdk.internal.misc.VM.getRuntimeArguments, JDK 9 on).
std::vector<std::string> vmInputArguments(JNIEnv* env);
