// A fatal exit ends the process with exit(), which runs static destructors
// while other VM threads go on using the agent's process-wide state. Each
// child process here starts a thread that keeps buffering traced-method ids
// and flipping its exception flag, then exits from the main thread: with
// objects that die at exit, the worker writes into freed (unmapped) memory
// and the child crashes instead of exiting with 0.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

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

}  // namespace
