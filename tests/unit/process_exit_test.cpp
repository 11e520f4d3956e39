// A fatal exit ends the process with exit(), which runs static destructors
// while other VM threads go on using the agent's process-wide state. Each
// child process here starts a thread that keeps buffering traced-method ids
// and flipping its exception flag, then exits from the main thread: with
// objects that die at exit, the worker writes into freed (unmapped) memory
// and the child crashes instead of exiting with 0. Several threads that fail
// at once end the process once, with one line.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/fatal.h"
#include "core/settings.h"
#include "java/registry.h"

namespace {

[[noreturn]] void exitWhileAnotherThreadWorks() {
    propVerbose = 0;
    VM_STARTED = 0;  // ids are buffered
    std::atomic<bool> working{false};
    std::thread([&working] {
        for (uint32_t n = 1;; ++n) {
            // Big enough that the buffer lives in its own mapping, which
            // free() gives back to the system at once.
            registerTracedMethods(nullptr, 1024, new int32_t[1024]());
            if (isInExceptionCb.get() == nullptr) isInExceptionCb.reset(new bool(false));
            *isInExceptionCb = !*isInExceptionCb;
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

TEST(ProcessExitTest, FatalExitsOnManyThreadsAtOnceEndTheProcessOnceWithOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EXIT(failOnManyThreadsAtOnce(), ::testing::ExitedWithCode(255),
                    "^(FATAL ERROR, ABORTING: thread [0-7]|thread [0-7]: No space left on "
                    "device)\n$");
    }
}

}  // namespace
