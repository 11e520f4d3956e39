// A cache that cannot be written is only a cache that is not written: a full
// disk, a read-only pre-warmed cache, a root the JVM's user may not write, a
// root that is a file, a root deleted while the program runs, a directory in
// place of an entry. In each the program runs as without the agent's cache,
// the first failed store says so in one line, no temporary file is left, and
// every entry on disk is whole. Mounts are made in this test process's own
// mount namespace, which the JVM inherits.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "java_runner.h"
#include "jvm_helpers.h"
#include "test_server.h"

namespace {

using jvmtest::tracedFile;
using jvmtest::tracedIds;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quvtest::Bytes;
using quvtest::ReplyPolicy;

const std::string kSet = "hook";
// The prefix of a server that names neither a working set nor a database.
const std::string kPrefix = "efff3fbfd661dbfbf88c725e82a10c2c";
const std::string kWarning = "Could not write the class cache: ";
const std::string kGoesOn = "; the program goes on without storing this class";

std::map<std::string, int32_t> manyClassIds() { return jvmtest::manyClassIds(7000); }

Bytes fixtureBytes(const std::string& internalName) {
    return quvtest::loadClassFile(quvtest::fixtureClassFile(kSet, internalName));
}

// "<root>/<prefix>/hook/Many_C007.<md5>" of one of hook.Many's classes.
std::string entryStem(const std::string& root, const std::string& name) {
    std::string mangled = name;
    for (char& c : mangled) c = c == '$' ? '_' : c;
    return root + "/" + kPrefix + "/" + mangled + "." +
           jvmtest::md5OfFile(quvtest::fixtureClassFile(kSet, name));
}

std::vector<std::string> warnings(const std::string& out) {
    std::vector<std::string> found;
    for (const std::string& line : jvmtest::lines(out)) {
        if (line.rfind(kWarning, 0) == 0) found.push_back(line);
    }
    return found;
}

// Checks that no temporary file is left below root and that every entry of
// hook.Many is whole: the server's bytes and a .tm with its id. Returns how
// many there are.
size_t checkWholeEntries(const std::string& root) {
    const auto ids = manyClassIds();
    size_t entries = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string file = p.filename().string();
        EXPECT_NE(file.rfind(".tmp.", 0), 0u) << "left over: " << p;
        if (!it->is_regular_file() || p.extension() != ".class") continue;
        if (file.rfind("Many_C", 0) != 0) continue;
        const std::string name = "hook/Many$" + file.substr(5, 4);
        if (ids.count(name) == 0) continue;
        ++entries;
        EXPECT_TRUE(quvtest::loadClassFile(p.string()) == fixtureBytes(name)) << p;
        fs::path tm = p;
        tm.replace_extension(".tm");
        EXPECT_TRUE(fs::is_regular_file(tm) &&
                    quvtest::loadClassFile(tm.string()) == tracedFile({ids.at(name)}))
            << "no whole .tm beside " << p;
    }
    return entries;
}

// One way of making the cache fail, and what its line says.
struct Row {
    const char* name;
    int threads;
    // Prepares the cache at root; false skips the row (with the reason).
    std::function<bool(const std::string& root, std::string* why)> prepare;
    // What the line holds after its prefix, e.g. "Writing cached class: ".
    std::vector<std::string> whatFailed;
    const char* reason;  // the system's reason
    bool asNobody = false;
    bool deleteRepeatedly = false;  // the line may then be missing: no store may fail
};

// shared.Load over hook.Many's classes, each answered with its own bytes and id.
class LoadTest : public jvmtest::JdkServerTest {
  protected:
    void SetUp() override {
        server.setConfig(quvtest::ConfigBlock().skipCore(1).end().bytes());
        server.setRecordRaw(false);
        for (auto& [name, id] : manyClassIds())
            server.setPolicy(name, ReplyPolicy::replace(fixtureBytes(name), {id}));
    }

    // shared.Load on `threads` threads, loading hook.Many's classes.
    quvtest::JavaCommand loadCommand(const std::string& root, int threads, bool asNobody) const {
        quvtest::AgentOptions options;
        options.cachePath = root;
        quvtest::JavaCommand cmd =
            fixtureCommand("shared", "shared.Load", options, {std::to_string(threads)});
        for (size_t i = 0; i + 1 < cmd.jvmArgs.size(); ++i) {
            if (cmd.jvmArgs[i] == "-cp")
                cmd.jvmArgs[i + 1] += ":" + quvtest::fixtureClassPath(kSet);
        }
        if (asNobody) {
            std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                             cmd.java};
            args.insert(args.end(), cmd.jvmArgs.begin(), cmd.jvmArgs.end());
            cmd.java = "/usr/bin/setpriv";
            cmd.jvmArgs = args;
        }
        cmd.timeoutSeconds = 60;
        return cmd;
    }

    quvtest::TempDir base_{"quv-cache-failures"};
};

class CacheFailuresTest : public LoadTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "needs root and a mount namespace";
        }
        LoadTest::SetUp();
        // The JVM as nobody goes through it to the cache root.
        fs::permissions(base_.path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    }
    void TearDown() override {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }

    bool mountTmpfs(const std::string& at, const std::string& options) {
        fs::create_directories(at);
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
        mounts_.push_back(at);
        return true;
    }
    // A read-only view of from at `at`.
    bool bindReadOnly(const std::string& from, const std::string& at) {
        fs::create_directories(at);
        if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        mounts_.push_back(at);
        return mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }

    // A cache of every class of the run, filled by a run of its own.
    void prewarm(const std::string& root) {
        const quvtest::JavaResult r = runCommand(loadCommand(root, 1, false)).result;
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        ASSERT_EQ(checkWholeEntries(root), manyClassIds().size());
    }

    std::vector<std::string> mounts_;
};

TEST_P(CacheFailuresTest, FailedStoresAreMissesAndOneLine) {
    const std::string many = "hook/Many$C007";
    const Row rows[] = {
        {"full tmpfs, 1 thread",
         1,
         [&](const std::string& root, std::string* why) {
             *why = "cannot mount a tmpfs";
             return mountTmpfs(root, "size=64k");
         },
         {"Writing cached class: ", "Writing cached traced methods: ",
          "Opening cache class file for output: ", "Opening cache traced methods file for output: ",
          "Error in mkdirs: "},
         "No space left on device"},
        {"full tmpfs, 8 threads",
         8,
         [&](const std::string& root, std::string* why) {
             *why = "cannot mount a tmpfs";
             return mountTmpfs(root, "size=64k");
         },
         {"Writing cached class: ", "Writing cached traced methods: ",
          "Opening cache class file for output: ", "Opening cache traced methods file for output: ",
          "Error in mkdirs: "},
         "No space left on device"},
        {"read-only pre-warmed cache with new classes",
         8,
         [&](const std::string& root, std::string* why) {
             const std::string warm = base_.file("warm");
             prewarm(warm);
             // Half of the classes are new to the cache.
             for (int i = 0; i < 300; i += 2) {
                 char name[32];
                 snprintf(name, sizeof name, "hook/Many$C%03d", i);
                 fs::remove(entryStem(warm, name) + ".class");
                 fs::remove(entryStem(warm, name) + ".tm");
             }
             *why = "cannot bind-mount read-only";
             return bindReadOnly(warm, root);
         },
         {"Opening cache traced methods file for output: ", "Opening cache class file for output: ",
          "Error in mkdirs: "},
         "Read-only file system"},
        {"a root the JVM's user cannot write",
         1,
         [&](const std::string& root, std::string* why) {
             fs::create_directories(root);
             fs::permissions(root, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
             *why = "no setpriv";
             return access("/usr/bin/setpriv", X_OK) == 0;
         },
         {"Error in mkdirs: "},
         "Permission denied",
         true},
        {"a root that is a file",
         1,
         [&](const std::string& root, std::string*) {
             std::ofstream(root) << "x";
             return true;
         },
         {"Error in mkdirs: "},
         "Not a directory"},
        {"a root deleted repeatedly",
         8,
         [&](const std::string&, std::string*) { return true; },
         {"Writing cached class: ", "Writing cached traced methods: ",
          "Opening cache class file for output: ", "Opening cache traced methods file for output: ",
          "Renaming cache class file into place: ",
          "Renaming cache traced methods file into place: ", "Error in mkdirs: "},
         "No such file or directory",
         false,
         true},
        {"a directory in place of a .class",
         1,
         [&](const std::string& root, std::string*) {
             fs::create_directories(entryStem(root, many) + ".class/inside");
             return true;
         },
         {"Renaming cache class file into place: "},
         "Is a directory"},
    };
    // A build under a directory that nobody may enter (a home directory)
    // leaves the JVM as nobody nothing to run.
    const bool nobodyReachesTheBuild =
        std::system(("setpriv --reuid=nobody --regid=nogroup --clear-groups test -r '" +
                     std::string(QUV_AGENT_PATH) + "' -a -r '" + QUV_JAVA_CLASSES +
                     "/companion/quv/agent/TracedMethods.class'")
                        .c_str()) == 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.asNobody && !nobodyReachesTheBuild) {
            std::printf("nobody cannot read the build: the row \"%s\" is skipped\n", row.name);
            continue;
        }
        const std::string root = base_.file(std::string("root-") + std::to_string(&row - rows));
        std::string why;
        if (!row.prepare(root, &why)) {
            ADD_FAILURE() << "could not prepare: " << why;
            continue;
        }

        std::atomic<bool> running{true};
        std::thread deleter;
        if (row.deleteRepeatedly) {
            deleter = std::thread([&] {
                while (running) {
                    std::error_code ec;
                    fs::remove_all(root, ec);
                    std::this_thread::sleep_for(5ms);
                }
            });
        }
        const quvtest::JavaResult r =
            runCommand(loadCommand(root, row.threads, row.asNobody)).result;
        running = false;
        if (deleter.joinable()) deleter.join();

        // The program's own exit status and output.
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, 0) << r.describe();
        EXPECT_TRUE(jvmtest::hasLine(r.out, "load ok")) << r.describe();
        std::multiset<int> all;
        for (auto& kv : manyClassIds()) all.insert(kv.second);
        EXPECT_EQ(tracedIds(r.out), all) << "every class keeps its traced ids";
        EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.describe();

        // The one line: what failed, the path, the system's reason.
        const std::vector<std::string> lines = warnings(r.out);
        EXPECT_LE(lines.size(), 1u) << r.describe();
        if (!row.deleteRepeatedly) {
            EXPECT_EQ(lines.size(), 1u) << r.describe();
        }
        for (const std::string& line : lines) {
            bool known = false;
            for (const std::string& what : row.whatFailed)
                known = known || line.rfind(kWarning + what + root, 0) == 0;
            EXPECT_TRUE(known) << line;
            const std::string end = std::string(": ") + row.reason + kGoesOn;
            EXPECT_TRUE(line.size() > end.size() &&
                        line.compare(line.size() - end.size(), end.size(), end) == 0)
                << line;
        }

        // No temporary file, and whatever was written is whole.
        if (fs::is_directory(root)) checkWholeEntries(root);
    }
}

// A short program's entries are all on disk when it has exited: the writer
// thread finishes its queue before the VM goes.
TEST_P(LoadTest, ShortProgramLeavesEveryEntryOnDisk) {
    for (int threads : {1, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " loading threads");
        const std::string root = base_.file("short-" + std::to_string(threads));
        const quvtest::JavaResult r = runCommand(loadCommand(root, threads, false)).result;
        ASSERT_EQ(r.exitStatus, 0) << r.describe();
        EXPECT_TRUE(warnings(r.out).empty()) << r.describe();
        EXPECT_EQ(checkWholeEntries(root), manyClassIds().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Jdks, LoadTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });
INSTANTIATE_TEST_SUITE_P(Jdks, CacheFailuresTest, ::testing::ValuesIn(jvmtest::jdkNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
