// The VM's memory for new class bytes (JVMTI Allocate/Deallocate): the VM owns
// them once the class load hook hands them back.
#pragma once

#include <jvmti.h>

#include "base/class_answer.h"
#include "java/errors.h"

class VmClassMemory : public ClassMemory {
  public:
    explicit VmClassMemory(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
    // A failed Allocate is reported and gives null.
    unsigned char* allocate(int32_t size) override {
        unsigned char* bytes = nullptr;
        const jvmtiError err = jvmti_->Allocate(static_cast<jlong>(size), &bytes);
        check_jvmti_error(jvmti_, err, "Allocate");
        return err == JVMTI_ERROR_NONE ? bytes : nullptr;
    }
    void release(unsigned char* bytes) override { jvmti_->Deallocate(bytes); }

  private:
    jvmtiEnv* jvmti_;
};
