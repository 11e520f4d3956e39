// A fake JVMTI environment for unit tests: a zero-initialised function table
// with Allocate, Deallocate and GetErrorName filled in, so that any other call
// fails loudly (a null slot). Fill further slots as a test needs them:
//
//     FakeJvmti fake;
//     fake.table.GetSystemProperty = &myGetSystemProperty;
//     doSomething(fake.env());
//
// Every block handed out (also the names from GetErrorName) is counted and
// remembered until it is given back; Deallocate of a pointer the fake did not
// hand out is a test failure. While failAllocate is not JVMTI_ERROR_NONE,
// Allocate returns it and hands out nothing. useTags() fills GetTag and
// SetTag with tags kept per object reference (see Tags). Safe to use from
// several threads.
//
// Outside GoogleTest (benchmarks, fuzzers) define QUV_FAKE_JVMTI_NO_GTEST
// first: a failure then aborts. untracked() makes Allocate and Deallocate
// plain malloc and free, for timing.
#pragma once

#include <jvmti.h>

#ifdef QUV_FAKE_JVMTI_NO_GTEST
#include <cstdio>
#define QUV_FAKE_JVMTI_FAILURE(text) (fprintf(stderr, "%s\n", text), abort())
#else
#include <gtest/gtest.h>
#define QUV_FAKE_JVMTI_FAILURE(text) ADD_FAILURE() << text
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

class FakeJvmti {
  public:
    FakeJvmti() {
        box_.env.functions = &table;
        box_.owner = this;
        table.Allocate = &allocate;
        table.Deallocate = &deallocate;
        table.GetErrorName = &getErrorName;
    }
    ~FakeJvmti() {
        for (auto& block : live_) free(block.first);
    }
    FakeJvmti(const FakeJvmti&) = delete;
    FakeJvmti& operator=(const FakeJvmti&) = delete;

    jvmtiEnv* env() { return &box_.env; }

    // Allocate and Deallocate without bookkeeping; failAllocate still applies.
    void untracked() {
        table.Allocate = &allocatePlain;
        table.Deallocate = &deallocatePlain;
    }

    jvmtiInterface_1_ table{};
    std::atomic<jvmtiError> failAllocate{JVMTI_ERROR_NONE};

    // Object tags: any distinct pointers serve as objects. GetTag of a null
    // object is JVMTI_ERROR_INVALID_OBJECT; a result other than
    // JVMTI_ERROR_NONE makes every call of that function fail with it.
    struct Tags {
        std::mutex mutex;
        std::map<jobject, jlong> byObject;
        jvmtiError getTagResult = JVMTI_ERROR_NONE;
        jvmtiError setTagResult = JVMTI_ERROR_NONE;
        int getTagCalls = 0;
        int setTagCalls = 0;
        // A sleep after reading an untagged object, so that racing threads
        // pile up between the read and the store.
        std::chrono::microseconds untaggedDelay{0};
    };
    Tags tags;
    void useTags() {
        table.GetTag = &getTag;
        table.SetTag = &setTag;
    }

    int allocations() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return allocations_;
    }
    int deallocations() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return deallocations_;
    }
    // Blocks handed out and not given back yet.
    size_t outstanding() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return live_.size();
    }
    // The size of a live block, or -1 when mem is not one.
    jlong sizeOf(const unsigned char* mem) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = live_.find(const_cast<unsigned char*>(mem));
        return it == live_.end() ? -1 : it->second;
    }

  private:
    // The environment and a way back to its fake; env is the first member, so
    // a jvmtiEnv* the agent passes in is the address of the box.
    struct Box {
        jvmtiEnv env;
        FakeJvmti* owner;
    };

    static FakeJvmti* self(jvmtiEnv* env) { return reinterpret_cast<Box*>(env)->owner; }

    unsigned char* handOut(jlong size) {
        auto* mem = static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
        std::lock_guard<std::mutex> lock(mutex_);
        ++allocations_;
        live_[mem] = size;
        return mem;
    }

    static jvmtiError JNICALL allocate(jvmtiEnv* env, jlong size, unsigned char** mem) {
        FakeJvmti* fake = self(env);
        jvmtiError failure = fake->failAllocate.load();
        if (failure != JVMTI_ERROR_NONE) return failure;
        if (size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
        if (mem == nullptr) return JVMTI_ERROR_NULL_POINTER;
        *mem = size == 0 ? nullptr : fake->handOut(size);  // as the VM: null for size 0
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL deallocate(jvmtiEnv* env, unsigned char* mem) {
        if (mem == nullptr) return JVMTI_ERROR_NONE;
        FakeJvmti* fake = self(env);
        {
            std::lock_guard<std::mutex> lock(fake->mutex_);
            if (fake->live_.erase(mem) == 0) {
                QUV_FAKE_JVMTI_FAILURE("Deallocate of memory the fake JVMTI did not hand out");
                return JVMTI_ERROR_ILLEGAL_ARGUMENT;
            }
            ++fake->deallocations_;
        }
        free(mem);
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL allocatePlain(jvmtiEnv* env, jlong size, unsigned char** mem) {
        jvmtiError failure = self(env)->failAllocate.load();
        if (failure != JVMTI_ERROR_NONE) return failure;
        if (size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
        if (mem == nullptr) return JVMTI_ERROR_NULL_POINTER;
        *mem = size == 0 ? nullptr : static_cast<unsigned char*>(malloc(static_cast<size_t>(size)));
        return *mem != nullptr || size == 0 ? JVMTI_ERROR_NONE : JVMTI_ERROR_OUT_OF_MEMORY;
    }

    static jvmtiError JNICALL deallocatePlain(jvmtiEnv*, unsigned char* mem) {
        free(mem);
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getErrorName(jvmtiEnv* env, jvmtiError error, char** name) {
        static const struct {
            jvmtiError error;
            const char* name;
        } known[] = {
            {JVMTI_ERROR_NONE, "JVMTI_ERROR_NONE"},
            {JVMTI_ERROR_INVALID_OBJECT, "JVMTI_ERROR_INVALID_OBJECT"},
            {JVMTI_ERROR_NULL_POINTER, "JVMTI_ERROR_NULL_POINTER"},
            {JVMTI_ERROR_ILLEGAL_ARGUMENT, "JVMTI_ERROR_ILLEGAL_ARGUMENT"},
            {JVMTI_ERROR_OUT_OF_MEMORY, "JVMTI_ERROR_OUT_OF_MEMORY"},
            {JVMTI_ERROR_WRONG_PHASE, "JVMTI_ERROR_WRONG_PHASE"},
            {JVMTI_ERROR_INTERNAL, "JVMTI_ERROR_INTERNAL"},
            {JVMTI_ERROR_NOT_AVAILABLE, "JVMTI_ERROR_NOT_AVAILABLE"},
        };
        const char* text = nullptr;
        for (const auto& k : known) {
            if (k.error == error) text = k.name;
        }
        if (text == nullptr) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
        // Like the VM's, the name comes from the environment's allocator, so
        // the caller's Deallocate balances it; failAllocate does not apply.
        size_t n = strlen(text) + 1;
        char* copy = reinterpret_cast<char*>(self(env)->handOut(static_cast<jlong>(n)));
        memcpy(copy, text, n);
        *name = copy;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getTag(jvmtiEnv* env, jobject object, jlong* tag) {
        Tags& t = self(env)->tags;
        jlong value = 0;
        {
            std::lock_guard<std::mutex> lock(t.mutex);
            ++t.getTagCalls;
            if (t.getTagResult != JVMTI_ERROR_NONE) return t.getTagResult;
            if (object == nullptr) return JVMTI_ERROR_INVALID_OBJECT;
            auto it = t.byObject.find(object);
            value = it == t.byObject.end() ? 0 : it->second;
        }
        if (value == 0 && t.untaggedDelay.count() > 0) std::this_thread::sleep_for(t.untaggedDelay);
        *tag = value;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL setTag(jvmtiEnv* env, jobject object, jlong tag) {
        Tags& t = self(env)->tags;
        std::lock_guard<std::mutex> lock(t.mutex);
        ++t.setTagCalls;
        if (t.setTagResult != JVMTI_ERROR_NONE) return t.setTagResult;
        t.byObject[object] = tag;
        return JVMTI_ERROR_NONE;
    }

    Box box_;
    mutable std::mutex mutex_;
    int allocations_ = 0;
    int deallocations_ = 0;
    std::map<unsigned char*, jlong> live_;
};
