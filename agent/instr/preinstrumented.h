// The classes of agent-preinstrumented=FILE at run time: the class hook lets
// a class whose name and MD5 are in the index through as it is, and the
// traced-method ids of every indexed class are registered once, whether the
// hook saw it or it was loaded before the hook was on (an AOT cache).
#pragma once

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/preinstrumented_index.h"

class PreinstrumentedClasses {
  public:
    explicit PreinstrumentedClasses(PreinstrumentedIndex index);

    const std::string& prefix() const { return index_.prefix; }
    size_t size() const { return index_.classes.size(); }
    const PreinstrumentedClass& at(size_t i) const { return index_.classes[i]; }

    // Whether some version of the class is in the index: one hash lookup.
    bool namesClass(const char* name) const;
    // The position of the class version (name and MD5 text), or -1.
    long find(const char* name, const char* md5) const;
    // The position of the first version of the class in the index (the one
    // the class path gives the VM), or -1.
    long firstOf(const std::string& name) const;
    // Appends the class's ids to *ids the first time it is claimed; later
    // claims, from any thread, add nothing. False when it was claimed before.
    bool claim(size_t i, std::vector<int32_t>* ids);

  private:
    PreinstrumentedIndex index_;
    std::unordered_map<std::string, std::vector<size_t>> byName_;
    std::unique_ptr<std::atomic<bool>[]> claimed_;
};

// The index in force; null without agent-preinstrumented.
extern PreinstrumentedClasses* gPreinstrumented;

// Reads the index file; null, with *error set, when it cannot be read or parsed.
std::unique_ptr<PreinstrumentedClasses> readPreinstrumented(const char* path, std::string* error);

// The class hook's part, for a class of the index's names: true when this
// version is the indexed one, its ids (the first time) registered; the
// class is then defined as it is, neither sent nor stored.
bool answerFromPreinstrumented(JNIEnv* jni, const char* name, const char* md5);

// The internal name of a loaded class from its JVMTI signature ("La/B;" is
// a/B); "" for arrays, primitives and hidden classes, which no class hook sees.
std::string classNameOfSignature(const char* signature);

// What the classes loaded before the hook was on come to.
struct LoadedBeforeHook {
    size_t selected = 0;         // the hook would have handled them (isClassSelected)
    size_t preinstrumented = 0;  // of those, in the index
    std::vector<int32_t> ids;    // of the indexed ones not claimed before, in index order
};

// names: the loaded classes' internal names; index may be null. Claims the
// indexed ones (the first version of each name).
LoadedBeforeHook claimLoadedClasses(PreinstrumentedClasses* index,
                                    const std::vector<std::string>& names,
                                    bool (*selected)(const char*));
