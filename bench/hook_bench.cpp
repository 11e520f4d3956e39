// The class load hook's own cost per class, in one process, away from the
// noise of whole JVM starts: cbClassFileLoadHook called directly on the class
// files that a real start of bench.Startup (hook-bench) hands to the hook,
// every class sent, against the test server (every class unchanged), with a
// fake JVMTI environment. Beside each figure, its floor: the work it cannot
// avoid, done by hand in the same process, in the same order:
//
//   warm cache:  the hook  vs  MD5 of the class + open/fstat/close of its entry
//   no cache:    the hook  vs  the exchange alone (the link's request and reply)
//   cold cache:  the hook  vs  MD5 + a failed open + the exchange + an exclusive
//                create (the directories made when it fails for want of them)
//                and close of the empty class file, on a fresh root
//
// The paths alternate round after round; medians per class.
//
//   bench_hook_bench [rounds]      (default 15)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/settings.h"
#include "bench_support.h"
#include "cache/md5.h"
#include "entry/connect.h"
#include "instr/class_hook.h"
#include "java_runner.h"
#include "link/connection.h"
#include "link/protocol.h"
#include "test_server.h"

namespace {

using bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ClassFile {
    std::string name;
    quvtest::Bytes bytes;
};

template <typename F>
double microsPerClass(size_t classes, F&& body) {
    const auto start = Clock::now();
    body();
    const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
    return elapsed.count() / static_cast<double>(classes);
}

// The classes a real JVM start hands to the hook, as the server received them.
std::vector<ClassFile> recordClasses() {
    quvtest::TestServer server;
    server.setRecordRaw(false);
    server.setConfig(quvtest::ConfigBlock().skipCore(0).end().bytes());
    quvtest::JavaCommand cmd;
    cmd.jvmArgs = quvtest::agentArgs(server.port());
    quvtest::appendClassPath(cmd, "hook-bench");
    cmd.mainClass = "bench.Startup";
    quvtest::JavaResult r = quvtest::runJava(cmd);
    std::vector<ClassFile> classes;
    if (r.exitStatus != 0 || !server.waitForFinished(1, 10s)) {
        fprintf(stderr, "recording run failed\n%s\n", r.describe().c_str());
        return classes;
    }
    for (const quvtest::ClassRequest& req : server.connection(0).requests) {
        classes.push_back({req.name, req.classBytes});
    }
    return classes;
}

// mkdir -p of the directory above path.
void makeParents(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return;
    makeParents(dir);
    mkdir(dir.c_str(), 0777);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    const std::vector<ClassFile> classes = recordClasses();
    if (classes.empty()) return 1;
    size_t totalBytes = 0;
    for (const ClassFile& c : classes) totalBytes += c.bytes.size();

    // The agent's settings and connection, as Agent_OnLoad leaves them.
    quvtest::TestServer server;
    server.setRecordRaw(false);
    server.setConfig(quvtest::ConfigBlock().skipCore(0).end().bytes());
    std::string host = "127.0.0.1", port = std::to_string(server.port());
    propVerbose = 0;
    propHost = &host[0];
    propPort = &port[0];
    bciConnect(propHost, propPort, "bench");
    bciConfigure();

    jvmtiInterface_1_ table{};
    table.Allocate = &bench::allocate;
    table.Deallocate = &bench::deallocate;
    jvmtiEnv env{&table};
    auto hookAll = [&] {
        for (const ClassFile& c : classes) {
            jint newLength = 0;
            unsigned char* newData = nullptr;
            cbClassFileLoadHook(&env, nullptr, nullptr, nullptr, c.name.c_str(), nullptr,
                                static_cast<jint>(c.bytes.size()), c.bytes.data(), &newLength,
                                &newData);
            free(newData);
        }
    };

    quvtest::TempDir base("quv-hook-bench");
    std::string warmRoot = base.file("warm"), coldRoot = base.file("cold");
    propCachePath = &warmRoot[0];
    hookAll();  // fills the warm cache
    // The entry files as the cache names them (digest in the name).
    std::vector<std::string> entryFiles, rawColdFiles;
    const std::string rawRoot = base.file("raw");
    for (const ClassFile& c : classes) {
        unsigned char digest[MD5_SIZE];
        char text[MD5_STRING_SIZE];
        md5_buffer(c.bytes.data(), static_cast<unsigned int>(c.bytes.size()), digest);
        md5_sig_to_string(digest, text, sizeof text);
        std::string stem = c.name;
        std::replace(stem.begin(), stem.end(), '$', '_');
        entryFiles.push_back(warmRoot + "/" + classCachePrefix + "/" + stem + "." + text +
                             ".class");
        rawColdFiles.push_back(rawRoot + "/" + classCachePrefix + "/" + stem + "." + text +
                               ".class");
    }
    for (const std::string& f : entryFiles) {
        if (!fs::is_regular_file(f)) {
            fprintf(stderr, "no cache entry %s\n", f.c_str());
            return 1;
        }
    }

    auto exchange = [](const ClassFile& c) {
        sendClassRequest(gSocket, c.name.c_str(), c.bytes.data(),
                         static_cast<int32_t>(c.bytes.size()));
        readClassReply(gSocket, HeapClassMemory::instance());
    };
    auto digestOf = [](const ClassFile& c) {
        unsigned char digest[MD5_SIZE];
        md5_buffer(c.bytes.data(), static_cast<unsigned int>(c.bytes.size()), digest);
        return digest[0];
    };
    volatile unsigned sink = 0;  // keeps the digests computed

    std::vector<double> warm, none, cold, md5Only, floorWarm, floorNone, floorCold;
    for (int r = 0; r < rounds; ++r) {
        propCachePath = &warmRoot[0];
        warm.push_back(microsPerClass(classes.size(), hookAll));
        propCachePath = nullptr;
        none.push_back(microsPerClass(classes.size(), hookAll));
        fs::remove_all(coldRoot);
        propCachePath = &coldRoot[0];
        cold.push_back(microsPerClass(classes.size(), hookAll));

        md5Only.push_back(microsPerClass(classes.size(), [&] {
            for (const ClassFile& c : classes) sink = sink + digestOf(c);
        }));
        floorWarm.push_back(microsPerClass(classes.size(), [&] {
            for (size_t i = 0; i < classes.size(); ++i) {
                sink = sink + digestOf(classes[i]);
                const int fd = open(entryFiles[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                struct stat st {};
                if (fd < 0 || fstat(fd, &st) != 0) abort();
                close(fd);
            }
        }));
        floorNone.push_back(microsPerClass(classes.size(), [&] {
            for (const ClassFile& c : classes) exchange(c);
        }));
        fs::remove_all(rawRoot);
        floorCold.push_back(microsPerClass(classes.size(), [&] {
            for (size_t i = 0; i < classes.size(); ++i) {
                const char* f = rawColdFiles[i].c_str();
                sink = sink + digestOf(classes[i]);
                if (open(f, O_RDONLY | O_NONBLOCK | O_CLOEXEC) >= 0) abort();
                exchange(classes[i]);
                int fd = open(f, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0 && errno == ENOENT) {
                    makeParents(f);
                    fd = open(f, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                }
                if (fd < 0) abort();
                close(fd);
            }
        }));
    }

    printf(
        "class load hook, %zu classes of a real start (%zu bytes on average), every class\n"
        "sent and answered unchanged, %d rounds, medians\n",
        classes.size(), totalBytes / classes.size(), rounds);
    printf("%-44s %12s %12s %8s\n", "us per class", "the hook", "its floor", "ratio");
    auto line = [](const char* what, const std::vector<double>& hook,
                   const std::vector<double>& floor) {
        printf("%-44s %12.2f %12.2f %8.3f\n", what, median(hook), median(floor),
               median(hook) / median(floor));
    };
    line("warm cache (MD5 + open/fstat/close)", warm, floorWarm);
    line("no cache (the exchange)", none, floorNone);
    line("cold cache (MD5 + miss + exchange + create)", cold, floorCold);
    printf("MD5 alone: %.2f us per class\n", median(md5Only));
    return 0;
}
