// The answer for one class, from the server or the cache: unchanged, or new
// class bytes (owned until handed to the VM) and the traced-method ids.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

// Memory for new class bytes: the VM's (JVMTI Allocate/Deallocate) in the agent.
class ClassMemory {
  public:
    // Null when no memory can be had.
    virtual unsigned char* allocate(int32_t size) = 0;
    virtual void release(unsigned char* bytes) = 0;

  protected:
    ~ClassMemory() = default;
};

// malloc and free: tests, and copies the agent keeps for itself.
class HeapClassMemory final : public ClassMemory {
  public:
    unsigned char* allocate(int32_t size) override {
        return static_cast<unsigned char*>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
    }
    void release(unsigned char* bytes) override { free(bytes); }
    static HeapClassMemory& instance() {
        static HeapClassMemory memory;
        return memory;
    }
};

class ClassAnswer {
  public:
    static ClassAnswer unchanged() { return ClassAnswer(); }
    // Unchanged, and the server asked that the answer not be cached.
    static ClassAnswer unchangedUncached() {
        ClassAnswer a;
        a.cacheable_ = false;
        return a;
    }
    // Takes bytes, length bytes from memory.
    static ClassAnswer instrumented(ClassMemory& memory, unsigned char* bytes, int32_t length,
                                    std::vector<int32_t> ids) {
        ClassAnswer a;
        a.memory_ = &memory;
        a.bytes_ = bytes;
        a.length_ = length;
        a.ids_ = std::move(ids);
        return a;
    }

    ClassAnswer(ClassAnswer&& other) noexcept { *this = std::move(other); }
    ClassAnswer& operator=(ClassAnswer&& other) noexcept {
        if (this != &other) {
            reset();
            memory_ = other.memory_;
            bytes_ = std::exchange(other.bytes_, nullptr);
            length_ = std::exchange(other.length_, 0);
            ids_ = std::move(other.ids_);
            other.ids_.clear();
            cacheable_ = other.cacheable_;
        }
        return *this;
    }
    ClassAnswer(const ClassAnswer&) = delete;
    ClassAnswer& operator=(const ClassAnswer&) = delete;
    ~ClassAnswer() { reset(); }

    bool isInstrumented() const { return bytes_ != nullptr; }
    bool isCacheable() const { return cacheable_; }
    const unsigned char* bytes() const { return bytes_; }
    int32_t length() const { return length_; }
    const std::vector<int32_t>& ids() const { return ids_; }

    // Copies the answer, its bytes into memory; false when memory has none.
    bool copyTo(ClassMemory& memory, ClassAnswer* copy) const {
        if (!isInstrumented()) {
            *copy = unchanged();
            return true;
        }
        unsigned char* bytes = memory.allocate(length_);
        if (bytes == nullptr) return false;
        memcpy(bytes, bytes_, static_cast<size_t>(length_));
        *copy = instrumented(memory, bytes, length_, ids_);
        return true;
    }

    // Hands the bytes on (to the VM); the answer keeps only its ids.
    unsigned char* releaseBytes() { return std::exchange(bytes_, nullptr); }
    std::vector<int32_t> takeIds() { return std::exchange(ids_, {}); }

  private:
    ClassAnswer() = default;
    void reset() {
        if (bytes_ != nullptr) memory_->release(bytes_);
        bytes_ = nullptr;
    }

    ClassMemory* memory_ = nullptr;
    unsigned char* bytes_ = nullptr;
    int32_t length_ = 0;
    std::vector<int32_t> ids_;
    bool cacheable_ = true;
};
