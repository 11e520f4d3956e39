#include "vm/jvm_state.h"

jvmtiEnv* globalJvmti = nullptr;
