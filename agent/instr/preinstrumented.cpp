#include "instr/preinstrumented.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/output.h"
#include "base/settings.h"
#include "java/registry.h"

PreinstrumentedClasses* gPreinstrumented = nullptr;

PreinstrumentedClasses::PreinstrumentedClasses(PreinstrumentedIndex index)
    : index_(std::move(index)), claimed_(new std::atomic<bool>[index_.classes.size()]) {
    byName_.reserve(index_.classes.size());
    for (size_t i = 0; i < index_.classes.size(); ++i) {
        byName_[index_.classes[i].name].push_back(i);
        claimed_[i] = false;
    }
}

bool PreinstrumentedClasses::namesClass(const char* name) const {
    return byName_.find(name) != byName_.end();
}

long PreinstrumentedClasses::find(const char* name, const char* md5) const {
    const auto it = byName_.find(name);
    if (it == byName_.end()) return -1;
    for (size_t i : it->second) {
        if (index_.classes[i].md5 == md5) return static_cast<long>(i);
    }
    return -1;
}

long PreinstrumentedClasses::firstOf(const std::string& name) const {
    const auto it = byName_.find(name);
    return it == byName_.end() ? -1 : static_cast<long>(it->second.front());
}

bool PreinstrumentedClasses::claim(size_t i, std::vector<int32_t>* ids) {
    if (claimed_[i].exchange(true)) return false;
    const auto& own = index_.classes[i].ids;
    ids->insert(ids->end(), own.begin(), own.end());
    return true;
}

std::unique_ptr<PreinstrumentedClasses> readPreinstrumented(const char* path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::string("cannot open it: ") + strerror(errno);
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    PreinstrumentedIndex index;
    if (!parsePreinstrumentedIndex(text.str(), &index, error)) return nullptr;
    return std::unique_ptr<PreinstrumentedClasses>(new PreinstrumentedClasses(std::move(index)));
}

bool answerFromPreinstrumented(JNIEnv* jni, const char* name, const char* md5) {
    const long i = gPreinstrumented->find(name, md5);
    if (i < 0) return false;
    std::vector<int32_t> ids;
    gPreinstrumented->claim(static_cast<size_t>(i), &ids);
    if (runSettings().propVerbose > 1)
        agent_printf("Answered from the preinstrumented index: %s\n", name);
    // With none of its own, it still delivers ids waiting for want of stack.
    registerTracedMethods(jni, std::move(ids));
    return true;
}

std::string classNameOfSignature(const char* signature) {
    const size_t length = signature != nullptr ? strlen(signature) : 0;
    if (length < 3 || signature[0] != 'L' || signature[length - 1] != ';') return "";
    std::string name(signature + 1, length - 2);
    // A hidden class's name ends in ".<suffix>"; no ordinary one holds a '.'.
    return name.find('.') == std::string::npos ? name : "";
}

LoadedBeforeHook claimLoadedClasses(PreinstrumentedClasses* index,
                                    const std::vector<std::string>& names,
                                    bool (*selected)(const char*)) {
    LoadedBeforeHook outcome;
    std::vector<bool> loaded(index != nullptr ? index->size() : 0, false);
    for (const std::string& name : names) {
        if (name.empty() || !selected(name.c_str())) continue;
        ++outcome.selected;
        const long i = index != nullptr ? index->firstOf(name) : -1;
        if (i < 0) continue;
        ++outcome.preinstrumented;
        loaded[static_cast<size_t>(i)] = true;
    }
    for (size_t i = 0; i < loaded.size(); ++i) {
        if (loaded[i]) index->claim(i, &outcome.ids);
    }
    return outcome;
}
