// Class memory on the heap that counts what it hands out, and can refuse.
#pragma once

#include <cstdlib>

#include "base/class_answer.h"

class CountingMemory final : public ClassMemory {
  public:
    unsigned char* allocate(int32_t size) override {
        if (fail) return nullptr;
        ++allocations;
        return static_cast<unsigned char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
    }
    void release(unsigned char* bytes) override {
        ++releases;
        free(bytes);
    }
    int outstanding() const { return allocations - releases; }

    bool fail = false;
    int allocations = 0;
    int releases = 0;
};
