// The settings of a run for one test: the test fills in the fields it runs
// with (through startSettings()), and the whole value in force before comes
// back when the test ends.
#pragma once

#include "base/settings.h"

class TestSettings {
  public:
    TestSettings() : kept_(runSettings()) {}
    ~TestSettings() { startSettings() = kept_; }
    TestSettings(const TestSettings&) = delete;
    TestSettings& operator=(const TestSettings&) = delete;

  private:
    RunSettings kept_;
};
