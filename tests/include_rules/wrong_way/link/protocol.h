// A JNI-free header that includes a JVM header.
#pragma once
#include <jvmti.h>
