// A fatal exit ends the process with exit(), which runs static destructors
// while other VM threads go on using the agent's process-wide state. Each
// child process here starts a thread that keeps buffering traced-method ids
// and flipping its exception flag, then exits from the main thread: with
// objects that die at exit, the worker writes into freed (unmapped) memory
// and the child crashes instead of exiting with 0. Several threads that fail
// at once end the process once, with one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fatal.h"
#include "base/settings.h"
#include "fatal_exit.h"
#include "java/registry.h"

namespace {

[[noreturn]] void exitWhileAnotherThreadWorks() {
    startSettings().propVerbose = 0;
    VM_STARTED = 0;  // ids are buffered
    std::atomic<bool> working{false};
    std::thread([&working] {
        for (uint32_t n = 1;; ++n) {
            // Big enough that the buffer lives in its own mapping, which
            // free() gives back to the system at once.
            registerTracedMethods(nullptr, std::vector<int32_t>(1024));
            isInExceptionCb = !isInExceptionCb;
            if (n % 512 == 0) resetRegistryForTests();  // keeps the capacity
            if (n == 600) working = true;
        }
    }).detach();
    while (!working) std::this_thread::yield();
    exit(0);
}

TEST(ProcessExitTest, ExitWhileAnotherThreadUsesTheAgentsStateIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EXIT(exitWhileAnotherThreadWorks(), ::testing::ExitedWithCode(0), "");
    }
}

// Eight threads released together, each ending the process with a line of
// its own, half of them through the perror form.
[[noreturn]] void failOnManyThreadsAtOnce() {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&go, i] {
            while (!go) std::this_thread::yield();
            const std::string message = "thread " + std::to_string(i);
            if (i % 2 == 0) fatal_error(message);
            errno = ENOSPC;
            fatal_ioerror(message.c_str());
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    exit(0);  // not reached
}

// Exactly one line, from one of the threads, in either form (Windows text
// streams end it with CRLF).
bool isOneFatalLine(std::string err) {
    err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
    const std::string reason = std::string(": ") + strerror(ENOSPC) + "\n";
    for (int i = 0; i < 8; ++i) {
        const std::string name = "thread " + std::to_string(i);
        if (err == "FATAL ERROR, ABORTING: " + name + "\n" || err == name + reason) return true;
    }
    return false;
}

TEST(ProcessExitTest, FatalExitsOnManyThreadsAtOnceEndTheProcessOnceWithOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EXIT(failOnManyThreadsAtOnce(), fatalExitStatus(), ::testing::Truly(isOneFatalLine));
    }
}

}  // namespace
