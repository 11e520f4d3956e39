// Owns memory from JVMTI Allocate (or returned by a JVMTI call) until it is handed on.
#pragma once

#include <jvmti.h>

template <typename T = unsigned char>
class JvmtiBuffer {
  public:
    explicit JvmtiBuffer(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
    ~JvmtiBuffer() {
        if (mem_ != nullptr) jvmti_->Deallocate(reinterpret_cast<unsigned char*>(mem_));
    }
    JvmtiBuffer(const JvmtiBuffer&) = delete;
    JvmtiBuffer& operator=(const JvmtiBuffer&) = delete;

    T** out() { return &mem_; }
    T* get() const { return mem_; }
    T* release() {
        T* mem = mem_;
        mem_ = nullptr;
        return mem;
    }

  private:
    jvmtiEnv* jvmti_;
    T* mem_ = nullptr;
};
