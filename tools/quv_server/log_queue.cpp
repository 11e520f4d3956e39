#include "log_queue.h"

#include <system_error>
#include <thread>
#include <utility>

namespace quvserver {

LogQueue::LogQueue(std::FILE* out, size_t maxBytes) : out_(out), maxBytes_(maxBytes) {}

bool LogQueue::start(std::string* why) {
    try {
        std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
        *why = e.what();
        return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    threaded_ = true;
    return true;
}

void LogQueue::put(std::string line) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!threaded_) {
        write(line);
        std::fflush(out_);
        return;
    }
    if (bytes_ + line.size() + 1 > maxBytes_) {
        ++dropped_;
        ++droppedUntold_;
        return;
    }
    bytes_ += line.size() + 1;
    lines_.push_back(std::move(line));
    lock.unlock();
    wake_.notify_one();
}

bool LogQueue::drain(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return written_.wait_for(lock, limit,
                             [this] { return lines_.empty() && !writing_ && droppedUntold_ == 0; });
}

uint64_t LogQueue::dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
}

void LogQueue::write(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
}

void LogQueue::run() {
    std::deque<std::string> batch;
    for (;;) {
        uint64_t untold = 0;
        {
            std::unique_lock<std::mutex> lock(mu_);
            writing_ = false;
            written_.notify_all();
            wake_.wait(lock, [this] { return !lines_.empty() || droppedUntold_ > 0; });
            batch.swap(lines_);
            bytes_ = 0;
            untold = droppedUntold_;
            droppedUntold_ = 0;
            writing_ = true;
        }
        for (const std::string& line : batch) write(line);
        batch.clear();
        if (untold > 0) {
            write("quv-server: " + std::to_string(untold) +
                  (untold == 1 ? " log line" : " log lines") +
                  " dropped: standard output was not read fast enough");
        }
        std::fflush(out_);
    }
}

}  // namespace quvserver
