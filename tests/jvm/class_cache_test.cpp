// The on-disk class cache in a real JVM: what a first run stores for each
// kind of reply, how a second run is answered from it without asking the
// server, which configuration an entry belongs to, damaged entries, names
// that must not become files, and many class loads (threads and JVMs) on one
// cache root at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jvmtest::companionLines;
using jvmtest::hasLine;
using jvmtest::JvmRun;
using jvmtest::lines;
using jvmtest::md5OfFile;
using jvmtest::requestCount;
using jvmtest::tracedFile;
using jvmtest::tracedIds;
using quvtest::Bytes;
using quvtest::ConfigBlock;
using quvtest::ReplyPolicy;

const std::string kSet = "hook";
// The prefix of a server that names neither a working set nor a database.
const std::string kDefaultPrefix = "efff3fbfd661dbfbf88c725e82a10c2c";

Bytes fixtureBytes(const std::string& internalName, const std::string& set = kSet) {
    return quvtest::loadClassFile(quvtest::fixtureClassFile(set, internalName));
}

Bytes readFile(const std::string& path) { return quvtest::loadClassFile(path); }

void writeFile(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string md5OfText(const std::string& text) {
    quvtest::TempDir dir("quv-md5");
    writeFile(dir.file("text"), Bytes(text.begin(), text.end()));
    return md5OfFile(dir.file("text"));
}

std::string mangled(std::string internalName) {
    std::replace(internalName.begin(), internalName.end(), '$', '_');
    return internalName;
}

// "<root>/<prefix>/<pkg>/<Simple>.<md5 of the class file>" of a fixture class;
// the entry's files add ".class" and ".tm".
std::string entryStem(const std::string& root, const std::string& prefix,
                      const std::string& internalName, const std::string& md5OfOriginal) {
    return root + "/" + prefix + "/" + mangled(internalName) + "." + md5OfOriginal;
}

std::string fixtureEntry(const std::string& root, const std::string& prefix,
                         const std::string& internalName) {
    return entryStem(root, prefix, internalName,
                     md5OfFile(quvtest::fixtureClassFile(kSet, internalName)));
}

std::vector<fs::path> allFiles(const std::string& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return files;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    return files;
}

// What the cache root holds, by "<mangled class name>" under each prefix.
struct CacheEntry {
    std::string prefix;
    std::string className;  // mangled, e.g. "hook/Outer_Inner"
    fs::path classFile;
    bool hasTm = false;
};

// Checks that every entry under root is whole (an empty .class alone, or a
// .class with a .tm of the size its count gives) and that no temporary file
// is left; returns the entries.
std::vector<CacheEntry> checkWholeEntries(const std::string& root) {
    std::vector<CacheEntry> entries;
    for (const fs::path& p : allFiles(root)) {
        const std::string file = p.filename().string();
        EXPECT_NE(file.rfind(".tmp", 0), 0u) << "left over: " << p;
        if (file == "quv$config.txt") {
            // The configuration directory's description, beside its entries.
            EXPECT_EQ(fs::relative(p.parent_path(), root).string().size(), 32u) << p;
            continue;
        }
        if (file == "quv$totals.txt") {
            // The run totals, at the root.
            EXPECT_EQ(p.parent_path(), fs::path(root)) << p;
            continue;
        }
        const std::string ext = p.extension().string();
        if (ext == ".tm") {
            fs::path cls = p;
            cls.replace_extension(".class");
            EXPECT_TRUE(fs::exists(cls)) << "a .tm without its class: " << p;
            continue;
        }
        if (ext != ".class") {
            ADD_FAILURE() << "unexpected file in the cache: " << p;
            continue;
        }
        CacheEntry e;
        e.classFile = p;
        const fs::path rel = fs::relative(p, root);
        e.prefix = rel.begin()->string();
        std::string name = fs::relative(p, fs::path(root) / e.prefix).string();
        // Strip ".<32 hex digits>.class".
        EXPECT_GT(name.size(), 39u) << p;
        if (name.size() > 39) name.resize(name.size() - 39);
        e.className = name;
        fs::path tm = p;
        tm.replace_extension(".tm");
        e.hasTm = fs::exists(tm);
        if (fs::file_size(p) == 0) {
            EXPECT_FALSE(e.hasTm) << "an unchanged class with traced methods: " << p;
        } else {
            EXPECT_TRUE(e.hasTm) << "an instrumented class without its .tm: " << p;
            if (e.hasTm) {
                Bytes b = readFile(tm.string());
                EXPECT_GE(b.size(), 4u) << tm;
                if (b.size() >= 4) {
                    const uint32_t count = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                                           (uint32_t{b[2]} << 8) | uint32_t{b[3]};
                    EXPECT_EQ(b.size(), 4 + 4 * size_t{count}) << tm;
                }
            }
        }
        entries.push_back(e);
    }
    return entries;
}

class ClassCacheTest : public jvmtest::JdkServerTest {
  protected:
    quvtest::JavaCommand command(const std::string& mainClass, const std::string& cacheRoot,
                                 const std::string& verbose = "",
                                 std::vector<std::string> args = {}) const {
        quvtest::AgentOptions options;
        if (!cacheRoot.empty()) options.cachePath = cacheRoot;
        if (!verbose.empty()) options.verbose = verbose;
        return fixtureCommand(kSet, mainClass, options, std::move(args));
    }

    JvmRun runMain(const std::string& mainClass, const std::string& cacheRoot,
                   const std::string& verbose = "", std::vector<std::string> args = {}) {
        return runCommand(command(mainClass, cacheRoot, verbose, std::move(args)));
    }

    void SetUp() override { server.setConfig(ConfigBlock().skipCore(1).end().bytes()); }
};

// A first run stores each kind of answer (creating the missing root); a
// second run is answered from the cache alone, with the same classes and the
// same traced ids, even though the server would now answer differently.
TEST_P(ClassCacheTest, SecondRunIsAnsweredFromTheCache) {
    quvtest::TempDir base("quv-cache");
    const std::string root = base.file("not/there/yet");
    const Bytes v2 = fixtureBytes("hook/Greeter", "hook-v2");
    const Bytes inner = fixtureBytes("hook/Outer$Inner");
    server.setPolicy("hook/Greeter", ReplyPolicy::replace(v2, {5, 7}));
    server.setPolicy("hook/Outer$Inner", ReplyPolicy::replace(inner, {}));

    JvmRun first = runMain("hook.Main", root, "2");
    ASSERT_EQ(first.result.exitStatus, 0) << first.result.describe();
    EXPECT_TRUE(hasLine(first.result.out, "greeter v2"));
    EXPECT_EQ(requestCount(first.conn, "hook/Greeter"), 1u);

    const std::string greeter = fixtureEntry(root, kDefaultPrefix, "hook/Greeter");
    const std::string innerEntry = fixtureEntry(root, kDefaultPrefix, "hook/Outer$Inner");
    const std::string mainEntry = fixtureEntry(root, kDefaultPrefix, "hook/Main");
    const std::string plainEntry = fixtureEntry(root, kDefaultPrefix, "hook/Plain");
    ASSERT_TRUE(fs::exists(greeter + ".class")) << first.result.describe();
    EXPECT_TRUE(readFile(greeter + ".class") == v2);
    EXPECT_TRUE(readFile(greeter + ".tm") == tracedFile({5, 7}));
    ASSERT_TRUE(fs::exists(innerEntry + ".class"));
    EXPECT_TRUE(readFile(innerEntry + ".class") == inner);
    EXPECT_TRUE(readFile(innerEntry + ".tm") == Bytes(4, 0));
    for (const std::string& e : {mainEntry, plainEntry}) {
        ASSERT_TRUE(fs::exists(e + ".class")) << e;
        EXPECT_EQ(fs::file_size(e + ".class"), 0u) << e;
        EXPECT_FALSE(fs::exists(e + ".tm")) << e;
    }
    for (const CacheEntry& e : checkWholeEntries(root)) EXPECT_EQ(e.prefix, kDefaultPrefix);
    // The configuration directory says which server setup it belongs to.
    const Bytes descriptionBytes = readFile(root + "/" + kDefaultPrefix + "/quv$config.txt");
    const std::string description(descriptionBytes.begin(), descriptionBytes.end());
    EXPECT_TRUE(hasLine(description, "working-set=undefined")) << description;
    EXPECT_TRUE(hasLine(description, "database-id=undefined")) << description;
    for (const std::string& line :
         {"Looking for " + greeter + ".class", std::string("Class not found in cache."),
          "Caching " + greeter + ".class", std::string("Cached."),
          "Caching empty: " + mainEntry + ".class", std::string("Cached empty.")}) {
        EXPECT_TRUE(hasLine(first.result.out, line)) << line;
    }

    std::set<std::string> askedBefore;
    for (auto& req : first.conn.requests) askedBefore.insert(req.name);
    server.clearPolicies();  // asked again, the server would leave Greeter as it is

    JvmRun second = runMain("hook.Main", root, "2");
    ASSERT_EQ(second.result.exitStatus, 0) << second.result.describe();
    EXPECT_TRUE(hasLine(second.result.out, "greeter v2")) << second.result.describe();
    EXPECT_TRUE(hasLine(second.result.out, "inner v1"));
    const std::vector<std::string> expectedIds = {"[AgentReady] nativeAgentLoaded",
                                                  "[TracedMethods] setTraced 5",
                                                  "[TracedMethods] setTraced 7"};
    EXPECT_EQ(companionLines(second.result.out), expectedIds);
    for (auto& req : second.conn.requests) {
        EXPECT_EQ(askedBefore.count(req.name), 0u) << "asked again although cached: " << req.name;
    }
    EXPECT_TRUE(hasLine(second.result.out, "Class definition uploaded from cache."));
    EXPECT_TRUE(hasLine(second.result.out, "Using original"));
    EXPECT_FALSE(hasLine(second.result.out, "Caching " + greeter + ".class"));
}

// An entry belongs to one server configuration: the prefix directory is the
// MD5 of "<working set>/<struct db id>", and another configuration misses.
TEST_P(ClassCacheTest, PrefixFollowsTheConfiguration) {
    ASSERT_EQ(md5OfText("undefined/undefined"), kDefaultPrefix);
    struct Case {
        Bytes config;
        std::string prefixText;
    };
    const Case cases[] = {
        {ConfigBlock().skipCore(1).end().bytes(), "undefined/undefined"},
        {ConfigBlock().skipCore(1).workingSet("ws-a").structDbId("db-1").end().bytes(),
         "ws-a/db-1"},
        {ConfigBlock().skipCore(1).structDbId("db-1").end().bytes(), "undefined/db-1"},
        {ConfigBlock().skipCore(1).workingSet("ws-b").end().bytes(), "ws-b/undefined"},
    };
    quvtest::TempDir root("quv-cache-prefix");
    std::set<std::string> prefixes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefixText);
        server.setConfig(c.config);
        JvmRun r = runMain("hook.Main", root.path());
        ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_EQ(requestCount(r.conn, "hook/Main"), 1u) << "an entry of another configuration";
        const std::string prefix = md5OfText(c.prefixText);
        prefixes.insert(prefix);
        EXPECT_TRUE(fs::exists(fixtureEntry(root.path(), prefix, "hook/Main") + ".class"));
    }
    std::set<std::string> dirs;
    for (auto& e : fs::directory_iterator(root.path())) dirs.insert(e.path().filename().string());
    prefixes.insert("quv$totals.txt");  // the runs' totals, one file for the root
    EXPECT_EQ(dirs, prefixes);
    checkWholeEntries(root.path());
}

// A damaged .tm makes the entry a miss: the server is asked again and the
// whole entry is written anew.
TEST_P(ClassCacheTest, DamagedTracedMethodsFileIsAMiss) {
    const Bytes v2 = fixtureBytes("hook/Greeter", "hook-v2");
    const Bytes good = tracedFile({5, 7});
    server.setPolicy("hook/Greeter", ReplyPolicy::replace(v2, {5, 7}));
    quvtest::TempDir root("quv-cache-damage");
    JvmRun fill = runMain("hook.Main", root.path());
    ASSERT_EQ(fill.result.exitStatus, 0) << fill.result.describe();
    const std::string entry = fixtureEntry(root.path(), kDefaultPrefix, "hook/Greeter");
    ASSERT_TRUE(readFile(entry + ".tm") == good);

    struct Damage {
        const char* what;
        bool remove;
        Bytes tm;
    };
    const Damage damages[] = {
        {"missing", true, {}},
        {"empty", false, {}},
        {"cut in the count", false, {0, 0}},
        {"cut in the ids", false, {0, 0, 0, 2, 0, 0, 0, 5}},
        {"count too high", false, {0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 7}},
        {"count negative", false, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5, 0, 0, 0, 7}},
        {"bytes after the ids", false, {0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 9}},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        if (d.remove) {
            fs::remove(entry + ".tm");
        } else {
            writeFile(entry + ".tm", d.tm);
        }
        JvmRun r = runMain("hook.Main", root.path());
        ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_EQ(requestCount(r.conn, "hook/Greeter"), 1u);
        EXPECT_EQ(requestCount(r.conn, "hook/Main"), 0u) << "a whole entry was not used";
        EXPECT_TRUE(hasLine(r.result.out, "greeter v2"));
        EXPECT_EQ(tracedIds(r.result.out), (std::multiset<int>{5, 7}));
        EXPECT_TRUE(readFile(entry + ".tm") == good);
        EXPECT_TRUE(readFile(entry + ".class") == v2);
    }
    checkWholeEntries(root.path());

    // Asked again after a damaged .tm, the server may now leave the class as
    // it is: the entry becomes an unchanged one.
    writeFile(entry + ".tm", {0, 0});
    server.setPolicy("hook/Greeter", ReplyPolicy::unchanged());
    JvmRun r = runMain("hook.Main", root.path());
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_EQ(requestCount(r.conn, "hook/Greeter"), 1u);
    EXPECT_TRUE(hasLine(r.result.out, "greeter v1"));
    EXPECT_EQ(fs::file_size(entry + ".class"), 0u);
    JvmRun again = runMain("hook.Main", root.path());
    ASSERT_EQ(again.result.exitStatus, 0) << again.result.describe();
    EXPECT_EQ(requestCount(again.conn, "hook/Greeter"), 0u);
    EXPECT_TRUE(hasLine(again.result.out, "greeter v1"));
}

// Names the VM lets through to the hook but that cannot be files of their own
// below the prefix directory are still sent and answered, but never cached,
// and nothing is written outside the root. The control name is cached.
TEST_P(ClassCacheTest, NamesThatCannotBeFilesStayOut) {
    std::string longName;  // a path over 1999 characters, each segment short
    while (longName.size() < 2100) longName += "a.";
    longName += "X";
    const std::vector<std::string> badNames = {
        longName, std::string(300, 's'),  // one file name over 255 characters
        "hook..Gap",                      // an empty segment: hook//Gap
        ".Lead",                          // a leading slash: /Lead
    };
    const std::string control = "hook.Defined";
    std::vector<std::string> args = badNames;
    args.push_back(control);

    quvtest::TempDir base("quv-cache-names");
    const std::string root = base.file("cache");
    JvmRun r = runMain("hook.Definer", root, "", args);
    ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "definer done"));

    std::set<std::string> bad;
    for (std::string name : badNames) {
        std::replace(name.begin(), name.end(), '.', '/');
        EXPECT_EQ(requestCount(r.conn, name), 1u) << name.substr(0, 40);
        bad.insert(name);
    }
    ASSERT_EQ(requestCount(r.conn, "hook/Defined"), 1u);
    const std::string plainMd5 = md5OfFile(quvtest::fixtureClassFile(kSet, "hook/Plain"));
    EXPECT_TRUE(fs::exists(entryStem(root, kDefaultPrefix, "hook/Defined", plainMd5) + ".class"));

    // Exactly the well-formed names that were sent have entries.
    std::set<std::string> expected;
    for (auto& req : r.conn.requests) {
        if (bad.count(req.name) == 0) expected.insert(mangled(req.name));
    }
    std::set<std::string> cached;
    for (const CacheEntry& e : checkWholeEntries(root)) cached.insert(e.className);
    EXPECT_EQ(cached, expected);
    std::vector<std::string> top;
    for (auto& e : fs::directory_iterator(base.path())) top.push_back(e.path().filename().string());
    EXPECT_EQ(top, std::vector<std::string>{"cache"});
}

// The ids the server gives the classes of hook.Many.
std::map<std::string, int32_t> manyClassIds() { return jvmtest::manyClassIds(1000); }

void answerManyClasses(quvtest::TestServer& server) {
    for (auto& [name, id] : manyClassIds()) {
        server.setPolicy(name, ReplyPolicy::replace(fixtureBytes(name), {id}));
    }
}

// The entries of hook.Many's classes hold what the server sent for them.
void checkManyEntries(const std::string& root) {
    const auto ids = manyClassIds();
    size_t seen = 0;
    for (const CacheEntry& e : checkWholeEntries(root)) {
        if (e.className.rfind("hook/Many_C", 0) != 0) continue;
        ++seen;
        const std::string name = "hook/Many$" + e.className.substr(10);
        EXPECT_TRUE(readFile(e.classFile.string()) == fixtureBytes(name)) << name;
        fs::path tm = e.classFile;
        tm.replace_extension(".tm");
        EXPECT_TRUE(readFile(tm.string()) == tracedFile({ids.at(name)})) << name;
    }
    EXPECT_EQ(seen, ids.size());
}

std::multiset<int> allManyIds() {
    std::multiset<int> all;
    for (auto& kv : manyClassIds()) all.insert(kv.second);
    return all;
}

// Eight threads loading 300 classes at once: every request reaches the server
// whole, every class runs, every id is registered once; without a cache, then
// on a cold cache (every entry whole afterwards), then from it.
TEST_P(ClassCacheTest, ParallelLoadsInOneJvm) {
    answerManyClasses(server);
    quvtest::TempDir root("quv-cache-threads");
    struct Pass {
        const char* what;
        bool cache;
        size_t requests;
    };
    for (const Pass& pass : {Pass{"no cache", false, 300}, Pass{"cold cache", true, 300},
                             Pass{"warm cache", true, 0}}) {
        SCOPED_TRACE(pass.what);
        JvmRun r = runMain("hook.Many", pass.cache ? root.path() : "");
        ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "many ok"));
        EXPECT_EQ(tracedIds(r.result.out), allManyIds());
        size_t manyRequests = 0;
        for (auto& [name, id] : manyClassIds()) manyRequests += requestCount(r.conn, name);
        EXPECT_EQ(manyRequests, pass.requests);
        if (pass.cache) checkManyEntries(root.path());
    }
}

// Four JVMs started together on one cold cache root all succeed and leave
// only whole entries.
TEST_P(ClassCacheTest, FourJvmsOnOneColdCache) {
    answerManyClasses(server);
    quvtest::TempDir root("quv-cache-jvms");
    constexpr int kJvms = 4;
    std::vector<quvtest::JavaResult> results(kJvms);
    std::vector<std::thread> threads;
    for (int i = 0; i < kJvms; ++i) {
        quvtest::JavaCommand cmd = command("hook.Many", root.path());
        threads.emplace_back([&results, i, cmd] { results[i] = quvtest::runJava(cmd); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kJvms; ++i) {
        SCOPED_TRACE("JVM " + std::to_string(i));
        EXPECT_FALSE(results[i].timedOut);
        EXPECT_EQ(results[i].exitStatus, 0) << results[i].describe();
        EXPECT_TRUE(hasLine(results[i].out, "many ok"));
        EXPECT_EQ(tracedIds(results[i].out), allManyIds());
        // Silent without a verbosity: not one line per class.
        EXPECT_EQ(results[i].out.find("Loading (hook)"), std::string::npos);
    }
    ASSERT_TRUE(server.waitForFinished(kJvms, 10s));
    for (auto& conn : server.connections()) {
        EXPECT_FALSE(conn.parseError) << conn.parseErrorText;
    }
    checkManyEntries(root.path());
}

// An empty path would name the file system's root as the cache: no cache.
TEST_P(ClassCacheTest, EmptyCachePathMeansNoCache) {
    quvtest::JavaCommand cmd = command("hook.Main", "", "2");
    cmd.jvmArgs.push_back("-Dagent-cache-path=");
    const quvtest::JavaResult r = quvtest::runJava(cmd);
    EXPECT_EQ(r.exitStatus, 0) << r.describe();
    EXPECT_TRUE(hasLine(r.out, "Property: agent-cache-path="));
    EXPECT_EQ(r.out.find("Looking for "), std::string::npos);
    EXPECT_EQ(r.out.find("Caching"), std::string::npos);
    EXPECT_FALSE(fs::exists("/" + kDefaultPrefix));
}

// A root too long for the shortest entry says so once at start, at every
// verbosity; the program runs without the cache.
TEST_P(ClassCacheTest, RootTooLongForAnyEntryIsToldAtStart) {
    quvtest::TempDir base("quv-cache-long");
    std::string root = base.path();
    while (root.size() < 1990) root += "/" + std::string(200, 'd');
    const std::string line = "The class cache path is too long to hold any class: " + root +
                             "; the program goes on without the class cache";
    for (const char* level : {"", "0", "2"}) {
        SCOPED_TRACE(std::string("verbosity ") + level);
        JvmRun r = runMain("hook.Main", root, level);
        ASSERT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "greeter v1")) << r.result.describe();
        size_t told = 0;
        for (const std::string& l : lines(r.result.out)) told += l == line;
        EXPECT_EQ(told, 1u) << r.result.describe();
        EXPECT_EQ(r.result.out.find("Looking for "), std::string::npos);
        EXPECT_GT(requestCount(r.conn, "hook/Greeter"), 0u);
    }
    EXPECT_TRUE(fs::is_empty(base.path()));
}

INSTANTIATE_TEST_SUITE_P(Jdks, ClassCacheTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
