#include "java/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if defined(__GLIBC__)
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/hints.h"
#include "base/settings.h"
#include "fake_jni.h"
#include "java/jniutils.h"
#include "java/vm_start.h"
#include "platform/os.h"
#include "test_settings.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

void registerIds(JNIEnv* env, std::initializer_list<int32_t> ids) {
    registerTracedMethods(env, std::vector<int32_t>(ids));
}

// Runs body on its own thread; a body that does not finish in time (a
// deadlock) ends the whole test program, since the thread cannot be stopped.
template <typename Body>
void finishesWithin(std::chrono::seconds limit, Body body) {
    // The worker uses these locals by reference, so this function must not return while it runs:
    // it either joins the worker or ends the process.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread worker([&] {
        body();
        // Setting done under the mutex keeps the wake-up from falling between the waiter's check
        // of done and its going to sleep.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // With a predicate, wait_for returns the predicate's last value. It is false only if the body
    // is still running at the limit; a spurious wake-up just waits on, and a body that has already
    // finished returns at once.
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
        fprintf(stderr, "did not finish within %lld s: deadlock\n",
                static_cast<long long>(limit.count()));
        // Ends the process without running destructors or exit handlers. Destroying the still
        // joinable thread would call std::terminate, and joining it would hang.
        std::_Exit(1);
    }
    lock.unlock();
    worker.join();
}

// The registry and its bindings are process-wide; every test starts before
// VM start with nothing buffered and setTraced bound to the fake.
class RegistryTest : public testing::Test {
  protected:
    void SetUp() override {
        resetRegistryForTests();
        startSettings().propVerbose = 0;
        TracedMethods_setTraced =
            new StaticVoidMethod(jni.env(), "quv/agent/TracedMethods", "setTraced", "(I)V");
    }
    void TearDown() override { resetRegistryForTests(); }

    // The identifiers setTraced received, in arrival order.
    std::vector<int32_t> delivered() const {
        // Counts calls made, including those that ended in an exception. Tests that need only the
        // accepted identifiers collect them in onCall instead.
        std::vector<int32_t> out;
        for (const auto& call : jni.callsOf("setTraced")) {
            out.push_back(static_cast<int32_t>(call.args.at(0).integer));
        }
        return out;
    }

    TestSettings settings;
    fakejni::FakeJni jni;
};

TEST_F(RegistryTest, BuffersUntilStartThenDeliversDirectly) {
    registerIds(jni.env(), {5, 7});
    registerIds(jni.env(), {7, 9});
    EXPECT_THAT(delivered(), IsEmpty());
    // The buffer keeps duplicates: 7 was registered twice and is delivered twice.
    EXPECT_THAT(tmpTracedMethods, ElementsAre(5, 7, 7, 9));

    startDeliveryAtVmStart(jni.env());
    EXPECT_EQ(VM_STARTED.load(), 1);
    EXPECT_THAT(tmpTracedMethods, IsEmpty());
    EXPECT_THAT(delivered(), ElementsAre(5, 7, 7, 9));

    // 11 before 3 shows that delivery follows registration order and not numeric order.
    registerIds(jni.env(), {11, 3});
    EXPECT_THAT(tmpTracedMethods, IsEmpty());
    EXPECT_THAT(delivered(), ElementsAre(5, 7, 7, 9, 11, 3));
}

TEST_F(RegistryTest, RegisterTmpTracedMethodsDeliversOnceAndEmptiesTheBuffer) {
    registerIds(jni.env(), {1, 2});
    registerTmpTracedMethods(jni.env());
    // The second call finds the buffer empty and so must not send 1 and 2 again.
    registerTmpTracedMethods(jni.env());
    EXPECT_THAT(delivered(), ElementsAre(1, 2));
    EXPECT_THAT(tmpTracedMethods, IsEmpty());
}

TEST_F(RegistryTest, NoIdsRegistersNothing) {
    for (bool started : {false, true}) {
        if (started) startDeliveryAtVmStart(jni.env());
        startSettings().propVerbose = 3;
        CaptureStdout();
        registerTracedMethods(jni.env(), {});
        EXPECT_EQ(GetCapturedStdout(), "") << "started " << started;
        startSettings().propVerbose = 0;
        EXPECT_THAT(tmpTracedMethods, IsEmpty());
        EXPECT_THAT(delivered(), IsEmpty());
    }
}

// One verbosity level with the exact standard output expected at it. The name becomes the last
// part of the test's name.
struct OutputCase {
    const char* name;
    int verbose;
    const char* output;
};
// GoogleTest finds this by argument-dependent lookup. Without it, a failure would print the struct
// as raw bytes, pointers included.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class RegistryOutputTest : public RegistryTest, public testing::WithParamInterface<OutputCase> {};

TEST_P(RegistryOutputTest, PrintsCountsAndIdentifiersByLevel) {
    startSettings().propVerbose = GetParam().verbose;
    CaptureStdout();
    registerIds(jni.env(), {5, 7});
    startDeliveryAtVmStart(jni.env());
    registerIds(jni.env(), {9});
    startDeliveryAtVmStart(jni.env());  // nothing left: a count of 0
    EXPECT_EQ(GetCapturedStdout(), GetParam().output);
    EXPECT_THAT(delivered(), ElementsAre(5, 7, 9));
}

// Levels 1 and 2 print the same count lines here. Level 3 adds a line for each identifier after
// the count of its batch, so the batch 5, 7 gives one count line and two identifier lines.
INSTANTIATE_TEST_SUITE_P(Levels, RegistryOutputTest,
                         testing::Values(OutputCase{"Level0", 0, ""},
                                         OutputCase{"Level1", 1,
                                                    "Buffering 2 traced methods, will register "
                                                    "later\n"
                                                    "Registering 2 buffered traced methods\n"
                                                    "Registering 1 traced methods\n"
                                                    "Registering 0 buffered traced methods\n"},
                                         OutputCase{"Level2", 2,
                                                    "Buffering 2 traced methods, will register "
                                                    "later\n"
                                                    "Registering 2 buffered traced methods\n"
                                                    "Registering 1 traced methods\n"
                                                    "Registering 0 buffered traced methods\n"},
                                         OutputCase{"Level3", 3,
                                                    "Buffering 2 traced methods, will register "
                                                    "later\n"
                                                    "Registering 2 buffered traced methods\n"
                                                    "Registered traced method: 5\n"
                                                    "Registered traced method: 7\n"
                                                    "Registering 1 traced methods\n"
                                                    "Registered traced method: 9\n"
                                                    "Registering 0 buffered traced methods\n"}),
                         [](const testing::TestParamInfo<OutputCase>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(RegistryTest, DescribesAndClearsAnExceptionFromSetTraced) {
    // Throws for every 7, so the exception occurs once during the start delivery and once in a
    // direct one.
    jni.onCall = [&](const fakejni::Call& call) {
        if (call.args.at(0).integer == 7) jni.throwNew("java/lang/IllegalStateException");
    };
    registerIds(jni.env(), {5});
    registerIds(jni.env(), {7});  // buffered: thrown during start
    startDeliveryAtVmStart(jni.env());
    registerIds(jni.env(), {7, 9});  // direct
    // An exception that is not a stack or heap error does not hold anything back: the failed 7 is
    // not tried again, and 9 is still sent after it.
    EXPECT_THAT(delivered(), ElementsAre(5, 7, 7, 9));
    EXPECT_FALSE(jni.exceptionPending());
    EXPECT_EQ(jni.misuses(), 0);  // no JNI call made with the exception pending
    // After each failed call the trace shows a clear, a describe and another clear. The describe
    // still names the exception, and the next setTraced follows only after the last clear.
    EXPECT_THAT(
        jni.trace({"ExceptionDescribe", "ExceptionClear", "CallStaticVoidMethodV"}),
        ElementsAre("CallStaticVoidMethodV quv/agent/TracedMethods.setTraced(5)",
                    "CallStaticVoidMethodV quv/agent/TracedMethods.setTraced(7)", "ExceptionClear",
                    "ExceptionDescribe java/lang/IllegalStateException", "ExceptionClear",
                    "CallStaticVoidMethodV quv/agent/TracedMethods.setTraced(7)", "ExceptionClear",
                    "ExceptionDescribe java/lang/IllegalStateException", "ExceptionClear",
                    "CallStaticVoidMethodV quv/agent/TracedMethods.setTraced(9)"));
}

// A class loaded at the end of a deep recursion registers its identifiers
// on a thread with no stack left for setTraced (or with the heap full): the
// call fails with that error. The identifier is kept, unseen, and delivered,
// in order, before those of the next registration on any thread, also one
// of a class without identifiers.
TEST_F(RegistryTest, IdentifiersSetTracedCannotTakeForWantOfStackOrHeapAreDeliveredLater) {
    for (const char* error : {"java/lang/StackOverflowError", "java/lang/OutOfMemoryError"}) {
        SCOPED_TRACE(error);
        // The second error type needs a fresh start, because the started flag and the buffer
        // outlive a pass of this loop. The fake is not renewed, so its trace covers both passes.
        resetRegistryForTests();
        TracedMethods_setTraced =
            new StaticVoidMethod(jni.env(), "quv/agent/TracedMethods", "setTraced", "(I)V");
        // Has to come before the first failure: the two error classes are looked up while there is
        // still room to do so.
        resolveOutOfStackOrHeap(jni.env());  // as VM start does
        // Holds only what setTraced accepted; delivered() would also list the failed attempts.
        std::vector<int32_t> taken;
        std::vector<int32_t> failOnce = {7, 11, 12};
        jni.onCall = [&](const fakejni::Call& call) {
            const auto id = static_cast<int32_t>(call.args.at(0).integer);
            auto it = std::find(failOnce.begin(), failOnce.end(), id);
            if (it != failOnce.end()) {
                // Removing the identifier makes its next attempt succeed, so each of 7, 11 and 12
                // fails exactly once.
                failOnce.erase(it);
                jni.throwNew(error);
                return;
            }
            taken.push_back(id);
        };
        registerIds(jni.env(), {5, 7, 8});
        startDeliveryAtVmStart(jni.env());  // 7 fails: 7 and 8 wait
        EXPECT_THAT(taken, ElementsAre(5));
        // The first failure stops the batch. 8 was never tried, since sending it ahead of 7 would
        // break the order.
        EXPECT_THAT(tmpTracedMethods, ElementsAre(7, 8));
        registerIds(jni.env(), {9});  // after the two waiting
        EXPECT_THAT(taken, ElementsAre(5, 7, 8, 9));
        registerIds(jni.env(), {10, 11, 12});  // direct: 11 fails, 11 and 12 wait
        EXPECT_THAT(taken, ElementsAre(5, 7, 8, 9, 10));
        // An empty registration still retries what waits. 11 has already failed once and now
        // passes, while 12 is being tried for the first time and fails.
        registerTracedMethods(jni.env(), {});  // 11 goes, 12 fails
        EXPECT_THAT(taken, ElementsAre(5, 7, 8, 9, 10, 11));
        EXPECT_THAT(tmpTracedMethods, ElementsAre(12));
        registerTracedMethods(jni.env(), {});
        EXPECT_THAT(taken, ElementsAre(5, 7, 8, 9, 10, 11, 12));
        EXPECT_THAT(tmpTracedMethods, IsEmpty());
        EXPECT_FALSE(jni.exceptionPending());
        EXPECT_EQ(jni.misuses(), 0);
        // These errors are cleared without being described, unlike the exception in the test
        // above.
        EXPECT_THAT(jni.trace({"ExceptionDescribe"}), IsEmpty());
    }
}

// A delivery loading classes reaches the class hook on the same thread, which
// registers more identifiers while the registry is delivering: no deadlock,
// and they follow the ones delivered before, in both phases.
TEST_F(RegistryTest, IdentifiersRegisteredDuringADeliveryFollowIt) {
    jni.onCall = [&](const fakejni::Call& call) {
        int64_t id = call.args.at(0).integer;
        // Only 5 and 20 register a successor. 6 and 21 do not, so the nesting ends after one
        // level.
        if (id == 5 || id == 20) registerIds(jni.env(), {static_cast<int32_t>(id + 1)});
    };
    // Runs under a time limit because a registry that held a non-recursive lock while calling
    // setTraced would hang here.
    finishesWithin(std::chrono::seconds(20), [&] {
        registerIds(jni.env(), {5, 7});
        startDeliveryAtVmStart(jni.env());
        registerIds(jni.env(), {20, 30});
    });
    // Buffered during the start delivery, 6 comes after the batch it was
    // registered in; directly delivered, 21 comes at once.
    EXPECT_THAT(delivered(), ElementsAre(5, 7, 6, 20, 21, 30));
    EXPECT_THAT(tmpTracedMethods, IsEmpty());
}

// Several threads register while another performs the VM start: each
// identifier arrives once, and each thread's in the order it registered them;
// also when setTraced fails now and then for want of stack (the identifier
// then arrives with a later registration, still in its thread's order).
TEST_F(RegistryTest, ConcurrentRegistrationAcrossTheStart) {
    // 4 threads times 300 batches of 2 identifiers makes 2400 in all.
    const int kThreads = 4;
    const int kBatches = 300;
    for (int failEvery : {0, 50}) {
        SCOPED_TRACE(failEvery ? "setTraced failing now and then" : "setTraced always taking");
        resetRegistryForTests();
        TracedMethods_setTraced =
            new StaticVoidMethod(jni.env(), "quv/agent/TracedMethods", "setTraced", "(I)V");
        resolveOutOfStackOrHeap(jni.env());  // as VM start does
        // Counts finished batches, so that the start can be placed in the middle of the
        // registrations.
        std::atomic<int> registered{0};
        std::atomic<bool> go{false};
        std::mutex takenMutex;
        std::vector<int32_t> taken;
        int calls = 0;
        jni.onCall = [&](const fakejni::Call& call) {
            {
                // Guards both taken and the plain int calls, as setTraced may be reached from any
                // of the registering threads.
                std::lock_guard<std::mutex> lock(takenMutex);
                // A failEvery of 0 is tested first, which also avoids a division by zero. With 50,
                // calls 50, 100, 150 and so on fail, retries included.
                if (failEvery != 0 && ++calls % failEvery == 0) {
                    jni.throwNew("java/lang/StackOverflowError");
                    return;
                }
                taken.push_back(static_cast<int32_t>(call.args.at(0).integer));
            }
            std::this_thread::yield();  // widens the window of a delivery under way
        };

        finishesWithin(std::chrono::seconds(60), [&] {
            std::vector<std::thread> producers;
            for (int t = 0; t < kThreads; t++) {
                producers.emplace_back([&, t] {
                    while (!go.load()) std::this_thread::yield();
                    for (int b = 0; b < kBatches; b++) {
                        // Thread 2 in batch 10 registers 200020 and 200021. A thread uses at most
                        // 600 numbers, so the ranges stay apart and id / 100000 gives the thread
                        // back.
                        int32_t base = t * 100000 + b * 2;
                        registerIds(jni.env(), {base, base + 1});
                        registered++;
                        if (b % 8 == 0) std::this_thread::yield();
                    }
                });
            }
            // Releases all producers together, once every thread has been created.
            go = true;
            while (registered.load() < kThreads * kBatches / 4) std::this_thread::yield();
            // At least 300 of the 1200 batches are registered by now while the producers keep
            // going, so some registrations come before the start and others may run alongside it
            // or after it.
            startDeliveryAtVmStart(jni.env());
            // Joining comes before the loop below, which reads tmpTracedMethods without a lock.
            for (auto& producer : producers) producer.join();
            // What waits goes with the next registrations, of classes
            // without identifiers too.
            for (int i = 0; i < 100 && !tmpTracedMethods.empty(); ++i) {
                registerTracedMethods(jni.env(), {});
            }
        });

        // No lock is needed from here on, as all threads that wrote to taken have been joined. The
        // right total together with no duplicates means that each identifier arrived once.
        ASSERT_EQ(taken.size(), size_t(kThreads * kBatches * 2));
        std::map<int32_t, int32_t> last;  // thread -> last identifier seen
        // Sorts a copy, because adjacent_find sees only equal neighbours while taken must keep its
        // arrival order for the check below.
        std::vector<int32_t> sorted = taken;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicate";
        for (int32_t id : taken) {
            int32_t thread = id / 100000;
            auto it = last.find(thread);
            if (it != last.end()) {
                // Each thread registers rising numbers, so within a thread every arrival must be
                // larger than the one before. Between threads any interleaving is allowed.
                ASSERT_LT(it->second, id) << "thread " << thread << " out of order";
            }
            last[thread] = id;
        }
        EXPECT_THAT(tmpTracedMethods, IsEmpty());
        EXPECT_FALSE(jni.exceptionPending());
    }
}

// ---- cbVMStart

class VMStartTest : public RegistryTest {
  protected:
    void SetUp() override {
        resetRegistryForTests();  // nothing bound: cbVMStart binds
        startSettings().propVerbose = 0;
    }
};

struct StartCase {
    const char* name;
    int obfuscation;
    const char* tracedClass;
    const char* readyClass;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class VMStartOrderTest : public VMStartTest, public testing::WithParamInterface<StartCase> {};

TEST_P(VMStartOrderTest, BindsAnnouncesThenDeliversTheBuffer) {
    const StartCase& c = GetParam();
    startSettings().cfgObfuscation = c.obfuscation;
    registerIds(jni.env(), {5, 7});
    // A class loaded while nativeAgentLoaded runs: its identifiers are still
    // buffered and come with the others.
    jni.onCall = [&](const fakejni::Call& call) {
        if (call.methodName == "nativeAgentLoaded") registerIds(jni.env(), {8});
    };

    cbVMStart(nullptr, jni.env());

    std::string traced = c.tracedClass;
    std::string ready = c.readyClass;
    EXPECT_THAT(
        jni.trace({"FindClass", "CallStaticVoidMethodV"}),
        ElementsAre("FindClass java/lang/StackOverflowError",
                    "FindClass java/lang/OutOfMemoryError", "FindClass " + traced,
                    "FindClass " + ready, "CallStaticVoidMethodV " + ready + ".nativeAgentLoaded()",
                    "CallStaticVoidMethodV " + traced + ".setTraced(5)",
                    "CallStaticVoidMethodV " + traced + ".setTraced(7)",
                    "CallStaticVoidMethodV " + traced + ".setTraced(8)"));
    EXPECT_EQ(VM_STARTED.load(), 1);
    EXPECT_THAT(tmpTracedMethods, IsEmpty());

    registerIds(jni.env(), {9});
    EXPECT_THAT(delivered(), ElementsAre(5, 7, 8, 9));
}

INSTANTIATE_TEST_SUITE_P(
    Packages, VMStartOrderTest,
    testing::Values(StartCase{"Plain", 0, "quv/agent/TracedMethods", "quv/agent/AgentReady"},
                    StartCase{"Obfuscated", 1, "quv/agentX/TracedMethods",
                              "quv/agentX/AgentReady"}),
    [](const testing::TestParamInfo<StartCase>& p) { return std::string(p.param.name); });

class VMStartOutputTest : public VMStartTest, public testing::WithParamInterface<OutputCase> {};

TEST_P(VMStartOutputTest, PrintsByLevel) {
    registerIds(jni.env(), {5, 7});
    startSettings().propVerbose = GetParam().verbose;
    CaptureStdout();
    cbVMStart(nullptr, jni.env());
    EXPECT_EQ(GetCapturedStdout(), GetParam().output);
}

// "VMStart - done" comes before the delivery count, so it does not mean that the buffer has been
// sent. Level 2 adds a line for each companion class but none for the two error classes.
INSTANTIATE_TEST_SUITE_P(Levels, VMStartOutputTest,
                         testing::Values(OutputCase{"Level0", 0, ""},
                                         OutputCase{"Level1", 1,
                                                    "VMStart\n"
                                                    "VMStart - done\n"
                                                    "Registering 2 buffered traced methods\n"},
                                         OutputCase{"Level2", 2,
                                                    "VMStart\n"
                                                    "Loading (jni) quv/agent/TracedMethods\n"
                                                    "Loading (jni) quv/agent/AgentReady\n"
                                                    "VMStart - done\n"
                                                    "Registering 2 buffered traced methods\n"}),
                         [](const testing::TestParamInfo<OutputCase>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(VMStartTest, CountLineAlsoForAnEmptyBuffer) {
    startSettings().propVerbose = 1;
    CaptureStdout();
    cbVMStart(nullptr, jni.env());
    EXPECT_EQ(GetCapturedStdout(),
              "VMStart\nVMStart - done\nRegistering 0 buffered traced methods\n");
}

TEST_F(VMStartTest, MissingCompanionClassesAreReportedAndHarmless) {
    jni.addMissingClass("quv/agent/TracedMethods");
    jni.addMissingClass("quv/agent/AgentReady");
    registerIds(jni.env(), {5});

    CaptureStdout();
    cbVMStart(nullptr, jni.env());
    // The hint names the companion classes beside the test program.
    EXPECT_EQ(GetCapturedStdout(), "Could not load quv/agent/TracedMethods!\n" +
                                       companionHint(agentLibraryPath()) +
                                       "\nCould not load quv/agent/AgentReady!\n");
    EXPECT_FALSE(jni.exceptionPending());
    EXPECT_EQ(jni.misuses(), 0);
    // Neither nativeAgentLoaded nor setTraced is called when its class could not be loaded.
    EXPECT_THAT(jni.trace({"CallStaticVoidMethodV"}), IsEmpty());

    // Identifiers are consumed even with nowhere to go.
    EXPECT_EQ(VM_STARTED.load(), 1);
    EXPECT_THAT(tmpTracedMethods, IsEmpty());
    // The direct path, too, has to cope with setTraced having no class behind it.
    registerIds(jni.env(), {6});
    EXPECT_THAT(jni.trace({"CallStaticVoidMethodV"}), IsEmpty());
}

TEST_F(VMStartTest, ExceptionFromNativeAgentLoadedIsClearedBeforeDelivery) {
    jni.onCall = [&](const fakejni::Call& call) {
        // The callback also runs for setTraced, so the method name is checked to make only the
        // announcement fail.
        if (call.methodName == "nativeAgentLoaded")
            jni.throwNew("java/lang/ExceptionInInitializerError");
    };
    registerIds(jni.env(), {5});
    cbVMStart(nullptr, jni.env());
    EXPECT_FALSE(jni.exceptionPending());
    EXPECT_EQ(jni.misuses(), 0);
    // The exception is reported before 5 is sent, and a failed announcement does not stop the
    // delivery.
    EXPECT_THAT(jni.trace({"ExceptionDescribe", "CallStaticVoidMethodV"}),
                ElementsAre("CallStaticVoidMethodV quv/agent/AgentReady.nativeAgentLoaded()",
                            "ExceptionDescribe java/lang/ExceptionInInitializerError",
                            "CallStaticVoidMethodV quv/agent/TracedMethods.setTraced(5)"));
}

}  // namespace
