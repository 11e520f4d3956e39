// quv-server's log: lines for standard output, written by a thread of their
// own, so that a reader who stops reading (a pipe into `less`, a terminal
// paused with Ctrl-S) never holds up serving. The queue is bounded; a line
// that finds it full is dropped and counted, and the count is written once
// the output moves again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

namespace quvserver {

class LogQueue {
  public:
    // Lines go to out; at most maxBytes of text wait at once.
    explicit LogQueue(std::FILE* out, size_t maxBytes = size_t(1) << 20);
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Starts the writer thread. False, with the reason, when the system gives
    // none: each line is then written by the thread that logs it.
    bool start(std::string* why);
    // One line (a newline is added); never waits for the output while the
    // writer runs.
    void put(std::string line);
    // Waits until every line taken so far is written, or the time is up;
    // false then. The writer thread stays (it may be stuck in a write), so a
    // queue that was started must outlive the program: create it with new.
    bool drain(std::chrono::milliseconds limit);
    uint64_t dropped() const;

  private:
    void run();
    void write(const std::string& line);

    std::FILE* const out_;
    const size_t maxBytes_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<std::string> lines_;
    size_t bytes_ = 0;
    bool threaded_ = false;
    bool writing_ = false;
    uint64_t dropped_ = 0;
    uint64_t droppedUntold_ = 0;
};

}  // namespace quvserver
