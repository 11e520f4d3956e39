// The end of a bounded wait on a socket, shared by socket_posix.cpp and
// socket_windows.cpp: a wait that a signal or a spurious wake-up interrupts
// resumes with what is left.
#pragma once

#include <chrono>

class Deadline {
  public:
    // A negative time-out waits as long as it takes.
    explicit Deadline(int timeoutMs)
        : unlimited_(timeoutMs < 0), end_(Clock::now() + std::chrono::milliseconds(timeoutMs)) {}

    bool unlimited() const { return unlimited_; }
    // Whole milliseconds left, rounded up; 0 once passed.
    long long leftMs() const {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return ms > 0 ? ms : 0;
    }

  private:
    using Clock = std::chrono::steady_clock;
    bool unlimited_;
    Clock::time_point end_;
};
