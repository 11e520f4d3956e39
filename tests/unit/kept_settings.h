// Gives back the process-wide settings a test names when the test ends, so
// that each fixture says which settings it changes.
#pragma once

#include <functional>
#include <vector>

#include "base/settings.h"

class KeptSettings {
  public:
    template <typename... Setting>
    explicit KeptSettings(Setting&... settings) {
        (keep(settings), ...);
    }
    ~KeptSettings() {
        for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) (*undo)();
    }
    KeptSettings(const KeptSettings&) = delete;
    KeptSettings& operator=(const KeptSettings&) = delete;

  private:
    template <typename Setting>
    void keep(Setting& setting) {
        undo_.push_back([&setting, value = setting] { setting = value; });
    }
    std::vector<std::function<void()>> undo_;
};
