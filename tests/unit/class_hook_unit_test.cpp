// The class file load hook in one process: cbClassFileLoadHook with the
// fake JVMTI environment, a scripted server on an in-memory channel and a
// cache in a temporary directory. What goes on the wire, what the VM is
// given, which ids are registered and what the cache holds, for each kind of
// reply and name; and what still works after the server is lost.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/hook_counts.h"
#include "base/settings.h"
#include "cache/class_cache.h"
#include "cache/cold_cache.h"
#include "cache/run_totals.h"
#include "duplex_stream.h"
#include "fake_jvmti.h"
#include "fatal_exit.h"
#include "instr/class_hook.h"
#include "instr/preinstrumented.h"
#include "java/registry.h"
#include "link/connection.h"
#include "md5_text.h"
#include "test_settings.h"

namespace {

namespace fs = boost::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
using Bytes = std::vector<unsigned char>;

const char PREFIX[] = "0123456789abcdef0123456789abcdef";
const Bytes V1{0xCA, 0xFE, 0xBA, 0xBE, 1, 2, 3};
const Bytes V2{0xCA, 0xFE, 0xBA, 0xBE, 9, 9};
const Bytes NEXT{0xCA, 0xFE, 0xBA, 0xBE, 4};
const std::string LOST = "quv-agent: Lost the connection to the instrumentation server while ";

std::string be32(int64_t v) {
    const auto u = static_cast<uint32_t>(v);
    return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
            static_cast<char>(u)};
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string request(const std::string& name, const Bytes& data) {
    return std::string(1, 50) + static_cast<char>(name.size() >> 8) +
           static_cast<char>(name.size() & 0xFF) + name + be32(static_cast<int64_t>(data.size())) +
           text(data);
}

std::string replaced(const Bytes& bytes, const std::vector<int32_t>& ids) {
    std::string r = be32(static_cast<int64_t>(bytes.size())) + text(bytes) +
                    be32(static_cast<int64_t>(ids.size()));
    for (int32_t id : ids) r += be32(id);
    return r;
}

std::string errorReply(const std::string& message) {
    return be32(-1) + static_cast<char>(message.size() >> 8) +
           static_cast<char>(message.size() & 0xFF) + message;
}

enum class Stored { Nothing, Unchanged, Instrumented };

class ClassHookTest : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / fs::unique_path("quv-hook-unit-%%%%-%%%%-%%%%");
        rootText_ = root_.string();
        startSettings().propVerbose = 0;
        startSettings().propCachePath = &rootText_[0];
        startSettings().classCachePrefix = const_cast<char*>(PREFIX);
        startSettings().propOnServerLoss = ServerLossMode::Continue;
        startSettings().cfgSkipCoreClasses = 1;
        startSettings().cfgDebugQUV = 0;
        startSettings().cfgObfuscation = 0;
        gPreinstrumented = nullptr;
        resetServerLinkForTests();
        resetHookCountsForTests();
        resetRegistryForTests();  // before VM start: the ids wait in tmpTracedMethods
        resetCacheWarningsForTests();
        resetCacheColdnessForTests(false);
    }
    void TearDown() override {
        gSocket = nullptr;
        gPreinstrumented = nullptr;
        resetServerLinkForTests();
        resetRegistryForTests();
        resetCacheColdnessForTests(false);
        boost::system::error_code ec;
        fs::remove_all(root_, ec);
    }

    void serve(const std::string& replies) {
        server_ = std::make_unique<DuplexStream>(replies);
        gSocket = server_.get();
    }

    struct Load {
        Bytes defined;             // what the VM is given; empty: the class as it is
        std::vector<int32_t> ids;  // registered by this load
        std::string err;           // what it wrote to standard error
    };

    Bytes hook(const char* name, const Bytes& data) {
        jint newLength = 0;
        unsigned char* newData = nullptr;
        cbClassFileLoadHook(fake_.env(), nullptr, nullptr, nullptr, name, nullptr,
                            static_cast<jint>(data.size()), data.data(), &newLength, &newData);
        Bytes defined;
        if (newData != nullptr) {
            defined.assign(newData, newData + newLength);
            fake_.env()->Deallocate(newData);
        }
        return defined;
    }

    Load load(const char* name, const Bytes& data) {
        const size_t idsBefore = tmpTracedMethods.size();
        Load l;
        CaptureStderr();
        l.defined = hook(name, data);
        l.err = GetCapturedStderr();
        l.ids.assign(tmpTracedMethods.begin() + static_cast<long>(idsBefore),
                     tmpTracedMethods.end());
        return l;
    }

    Stored stored(const char* name, const Bytes& data) {
        const ClassCacheEntry entry = makeCacheEntry(runSettings(), name, md5Text(data).c_str());
        if (!fs::exists(entry.classPath)) return Stored::Nothing;
        return fs::file_size(entry.classPath) == 0 ? Stored::Unchanged : Stored::Instrumented;
    }

    TestSettings settings_;
    FakeJvmti fake_;
    std::unique_ptr<DuplexStream> server_;
    fs::path root_;
    std::string rootText_;
};

// One class on a fresh cache, then another: the second is asked only while
// the server is still there.
TEST_F(ClassHookTest, EachReplyAndNameFilter) {
    struct Case {
        const char* what;
        const char* name;
        std::string reply;
        bool sent;
        Bytes defined;
        std::vector<int32_t> ids;
        Stored stored;
        bool lost;
        std::string err;  // the start of the one line on standard error, or ""
    } cases[] = {
        {"replaced",
         "t/Case",
         replaced(V2, {5, 7}),
         true,
         V2,
         {5, 7},
         Stored::Instrumented,
         false,
         ""},
        {"unchanged", "t/Case", be32(0), true, {}, {}, Stored::Unchanged, false, ""},
        {"length -2", "t/Case", be32(-2), true, {}, {}, Stored::Nothing, false, ""},
        {"length -1000", "t/Case", be32(-1000), true, {}, {}, Stored::Nothing, false, ""},
        {"length INT32_MIN", "t/Case", be32(INT32_MIN), true, {}, {}, Stored::Nothing, false, ""},
        {"error reply",
         "t/Case",
         errorReply("no case today"),
         true,
         {},
         {},
         Stored::Nothing,
         false,
         "quv-agent: the instrumentation server answered t/Case with an error; the class stays "
         "unchanged. The server said: no case today\n"},
        {"cut in the class bytes",
         "t/Case",
         be32(6) + "\xCA\xFE",
         true,
         {},
         {},
         Stored::Nothing,
         true,
         LOST + "reading the class bytes of a class reply"},
        {"cut in the ids",
         "t/Case",
         replaced(V2, {5, 7}).substr(0, 16),
         true,
         {},
         {},
         Stored::Nothing,
         true,
         LOST + "reading the method identifiers of a class reply."},
        {"negative count",
         "t/Case",
         be32(1) + "\x01" + be32(-1),
         true,
         {},
         {},
         Stored::Nothing,
         true,
         "quv-agent: The instrumentation server sent a negative method count (-1)."},
        {"the companion package",
         "quv/agent/TracedMethods",
         "",
         false,
         {},
         {},
         Stored::Nothing,
         false,
         ""},
        {"a core class, skip core",
         "java/lang/Case",
         "",
         false,
         {},
         {},
         Stored::Nothing,
         false,
         ""},
        {"no name", nullptr, "", false, {}, {}, Stored::Nothing, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        // After a loss the stream ends where the reply does.
        serve(c.reply + (c.lost ? "" : be32(0)));
        const Load first = load(c.name, V1);
        EXPECT_EQ(first.defined, c.defined);
        EXPECT_EQ(first.ids, c.ids);
        if (c.err.empty()) {
            EXPECT_EQ(first.err, "");
        } else {
            EXPECT_EQ(first.err.rfind(c.err, 0), 0u) << first.err;
            EXPECT_EQ(first.err.find('\n'), first.err.size() - 1) << "one line: " << first.err;
        }
        if (c.name != nullptr) {
            EXPECT_EQ(stored(c.name, V1), c.stored);
        }
        EXPECT_EQ(serverLost(), c.lost);

        const Load next = load("t/Next", NEXT);
        EXPECT_EQ(next.err, "");
        EXPECT_EQ(server_->written(),
                  (c.sent ? request(c.name, V1) : "") + (c.lost ? "" : request("t/Next", NEXT)));
        EXPECT_EQ(stored("t/Next", NEXT), c.lost ? Stored::Nothing : Stored::Unchanged);
        EXPECT_EQ(hookCounts().afterLoss, c.lost ? 2u : 0u);
        EXPECT_EQ(fake_.outstanding(), 0u) << "the VM's memory given back";
    }
}

// A length below -1 is asked again at the next load; an answer stored is not.
TEST_F(ClassHookTest, UncachedAnswerIsAskedAgainAndACachedOneIsNot) {
    for (const std::string& reply : {be32(-2), replaced(V2, {5})}) {
        TearDown();
        SetUp();
        serve(reply + reply);
        const Load first = load("t/Case", V1), second = load("t/Case", V1);
        EXPECT_EQ(second.defined, first.defined);
        EXPECT_EQ(second.ids, first.ids) << "a hit registers the stored ids";
        const bool cached = reply != be32(-2);
        EXPECT_EQ(server_->written(),
                  request("t/Case", V1) + (cached ? "" : request("t/Case", V1)));
        EXPECT_EQ(hookCounts().fromCache, cached ? 1u : 0u);
    }
}

// A run that starts with no configuration directory sends each class
// without a lookup: an entry that appears meanwhile is not used, and is
// stored again. What the run stored itself still serves the same bytes'
// next load. With the lookups' trace lines (verbosity 2) every class is
// looked up.
TEST_F(ClassHookTest, ColdStartSendsFirstLoadsAndServesItsOwnEntries) {
    for (int verbosity : {0, 2}) {
        SCOPED_TRACE(verbosity);
        TearDown();
        SetUp();
        startSettings().propVerbose = verbosity;
        noteCacheColdAtStart(runSettings());
        const bool looksUp = verbosity >= 2;
        serve(replaced(V2, {5}) + (looksUp ? "" : be32(0)) + replaced(V2, {6}));
        EXPECT_EQ(load("t/Cold", V1).ids, std::vector<int32_t>{5});

        // Another process's entry for a class of this run's, put there now.
        const ClassCacheEntry other = makeCacheEntry(runSettings(), "t/Other", md5Text(V1).c_str());
        fs::create_directories(fs::path(other.classPath).parent_path());
        fs::ofstream(other.classPath).close();
        const Load first = load("t/Other", V1);
        EXPECT_TRUE(first.defined.empty());
        EXPECT_EQ(stored("t/Other", V1), Stored::Unchanged);

        const Load again = load("t/Cold", V1);
        EXPECT_EQ(again.defined, V2);
        EXPECT_EQ(again.ids, std::vector<int32_t>{5}) << "from the run's own entry";
        EXPECT_EQ(load("t/Cold", V2).ids, std::vector<int32_t>{6}) << "another version is sent";
        EXPECT_EQ(server_->written(), request("t/Cold", V1) +
                                          (looksUp ? "" : request("t/Other", V1)) +
                                          request("t/Cold", V2));
        EXPECT_EQ(stored("t/Cold", V1), Stored::Instrumented);
        EXPECT_EQ(stored("t/Cold", V2), Stored::Instrumented);
    }
}

// agent-on-server-loss=continue: once the server is lost, a cache hit still
// serves its answer and ids, the index answers its classes, and a miss is
// defined as it is, not sent, not stored, and counted; the run totals count
// it as a miss.
TEST_F(ClassHookTest, AfterTheLossTheCacheAndTheIndexStillAnswer) {
    const Bytes indexed{0xCA, 0xFE, 0xBA, 0xBE, 7, 7};
    PreinstrumentedIndex index;
    index.prefix = PREFIX;
    PreinstrumentedClass entry;
    entry.name = "t/Indexed";
    entry.md5 = md5Text(indexed);
    entry.instrumented = true;
    entry.ids = {9};
    index.classes.push_back(entry);
    PreinstrumentedClasses classes(index);
    gPreinstrumented = &classes;

    serve(replaced(V2, {5, 7}) + be32(6));  // the second reply is cut off
    EXPECT_EQ(load("t/Warm", V1).ids, (std::vector<int32_t>{5, 7}));
    EXPECT_EQ(load("t/Lost", NEXT).err.rfind(LOST, 0), 0u);
    const std::string written = server_->written();

    const Load hit = load("t/Warm", V1);
    EXPECT_EQ(hit.defined, V2);
    EXPECT_EQ(hit.ids, (std::vector<int32_t>{5, 7}));
    const Load miss = load("t/Miss", V1);
    EXPECT_TRUE(miss.defined.empty());
    EXPECT_EQ(stored("t/Miss", V1), Stored::Nothing);
    const Load fromIndex = load("t/Indexed", indexed);
    EXPECT_TRUE(fromIndex.defined.empty()) << "the exported bytes are the instrumented ones";
    EXPECT_EQ(fromIndex.ids, std::vector<int32_t>{9});
    EXPECT_TRUE(load("t/Indexed", indexed).ids.empty()) << "its ids once";
    EXPECT_EQ(server_->written(), written) << "nothing sent after the loss";
    EXPECT_EQ(hit.err + miss.err + fromIndex.err, "") << "one line, at the loss";

    const HookCounts counts = hookCounts();
    EXPECT_EQ(counts.afterLoss, 2u);  // t/Lost and t/Miss
    EXPECT_NE(summaryLine(counts).find(", 2 left unchanged after the server was lost"),
              std::string::npos);
    recordRunTotals(runSettings().propCachePath);
    RunTotals totals;
    int error = 0;
    ASSERT_EQ(readRunTotals(runSettings().propCachePath, &totals, &error), TotalsStatus::Done)
        << error;
    EXPECT_EQ(totals.hits, 1u);
    EXPECT_EQ(totals.misses, 3u) << "t/Warm sent, t/Lost and t/Miss after the loss";
    EXPECT_EQ(totals.stores, 1u);
}

// agent-on-server-loss=exit: the fatal line, whatever the failure.
TEST_F(ClassHookTest, ExitModeEndsTheProgramOnAFailedExchange) {
    struct Case {
        const char* what;
        std::string reply;
        const char* line;
    } cases[] = {
        {"cut off", be32(6) + "\xCA",
         "FATAL ERROR, ABORTING: Lost the connection to the instrumentation server while reading "
         "the class bytes of a class reply"},
        {"error reply", errorReply("no case today"), "FATAL ERROR, ABORTING: no case today"},
    };
    startSettings().propOnServerLoss = ServerLossMode::Exit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.reply);
        EXPECT_EXIT(hook("t/Case", V1), fatalExitStatus(), c.line);
    }
}

}  // namespace
