// A JVMTI environment for the benchmarks that call the agent's hook and
// cache outside a VM: Allocate and Deallocate are malloc and free, and every
// other function is missing (a null slot), so a call the benchmarks did not
// expect crashes at once instead of timing something else.
#pragma once

#include <jvmti.h>

#include <cstdlib>

namespace bench {

class PlainJvmti {
  public:
    PlainJvmti() {
        table_.Allocate = &allocate;
        table_.Deallocate = &deallocate;
        env_.functions = &table_;
    }
    PlainJvmti(const PlainJvmti&) = delete;
    PlainJvmti& operator=(const PlainJvmti&) = delete;

    jvmtiEnv* env() { return &env_; }

  private:
    static jvmtiError JNICALL allocate(jvmtiEnv*, jlong size, unsigned char** mem) {
        if (size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
        if (mem == nullptr) return JVMTI_ERROR_NULL_POINTER;
        // As the VM's: no memory for size 0.
        *mem = size == 0 ? nullptr : static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
        return *mem != nullptr || size == 0 ? JVMTI_ERROR_NONE : JVMTI_ERROR_OUT_OF_MEMORY;
    }

    static jvmtiError JNICALL deallocate(jvmtiEnv*, unsigned char* mem) {
        free(mem);
        return JVMTI_ERROR_NONE;
    }

    jvmtiInterface_1_ table_{};
    jvmtiEnv env_{};
};

}  // namespace bench
