#include "base/settings.h"

#include <forward_list>
#include <mutex>

namespace {

// Trivially destructible and constant-initialized: readable from any thread
// before and after static construction, also while a fatal exit runs.
RunSettings theSettings;

}  // namespace

const RunSettings& runSettings() { return theSettings; }

RunSettings& startSettings() { return theSettings; }

thread_local bool isInExceptionCb = false;

char* keepForProcess(const std::string& value) {
    static std::mutex& mutex = *new std::mutex();
    // List nodes never move, so earlier pointers survive later insertions; a growing vector would
    // relocate short strings held inside their objects. Each call adds a node, even for an equal
    // value.
    static auto& kept = *new std::forward_list<std::string>();
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_front(value);
    return &kept.front()[0];
}
