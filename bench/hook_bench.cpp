// The class load hook's own cost per class, in one process, away from the
// noise of whole JVM starts: cbClassFileLoadHook called on the class files a
// real start of bench.Startup hands to the hook (every class sent: the JDK's
// own classes at their real sizes), with a JVMTI environment of its own
// (bench/bench_jvmti.h), against the benchmarks' server. The server answers
// every class unchanged, or instrumented (the class's own bytes back, with
// three traced ids). Each path is paired
// with its floor, the same work done by hand with plain system calls and none
// of the agent's code (bench/floor.h):
//
//   warm cache: the hook  vs  MD5 + open/fstat/read/close of the entry's
//               .class (and .tm when instrumented)
//   no cache:   the hook  vs  the exchange on a raw socket
//   cold cache: the hook  vs  MD5 + a failed open + the raw exchange + the
//               store: the empty .class created in place (unchanged), or the
//               .tm and the .class each written under a fresh temporary name
//               and renamed (instrumented); directories made when missing
//
// Each pair runs the hook and its floor over all the classes, in turn.
//
//   bench_hook_bench [pairs]      (default 11)
//       QUV_BENCH_JDK=<name>: the classes of that JDK's start (default jdk17)
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_link.h"
#include "base/settings.h"
#include "bench_support.h"
#include "cache/md5.h"
#include "floor.h"
#include "instr/class_hook.h"
#include "link/connection.h"

namespace {

using bench::ClassFile;
namespace fs = std::filesystem;

const int32_t kIds[] = {11, 12, 13};

// The one directory below a cache root: the configuration's prefix.
std::string prefixBelow(const std::string& root) {
    for (const auto& e : fs::directory_iterator(root)) {
        if (e.is_directory()) return e.path().filename().string();
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = bench::intArg(argc, argv, 1, 11);
    const bench::Jdk jdk = bench::benchJdk();
    const std::vector<ClassFile> classes = bench::recordStartClasses(jdk.java());
    if (classes.empty()) return 1;
    const size_t n = classes.size();

    bench::ServerSetup setup;
    setup.config = bench::ConfigBlock().skipCore(0).end().bytes();
    bench::BenchServer server(setup);

    const int fd = bench::connectAgentAndFloor(server);
    if (fd < 0) return 1;

    bench::PlainJvmti jvmti;
    jvmtiEnv* env = jvmti.env();
    auto hookAll = [&] {
        for (const ClassFile& c : classes) {
            jint newLength = 0;
            unsigned char* newData = nullptr;
            cbClassFileLoadHook(env, nullptr, nullptr, nullptr, c.name.c_str(), nullptr,
                                static_cast<jint>(c.bytes.size()), c.bytes.data(), &newLength,
                                &newData);
            if (newData != nullptr) env->Deallocate(newData);
        }
    };
    auto hookWith = [&](std::string* root) {
        startSettings().propCachePath = root == nullptr ? nullptr : &(*root)[0];
        const double us = bench::microsPer(n, hookAll);
        startSettings().propCachePath = nullptr;
        return us;
    };

    bench::TempDir base("quv-hook-bench");
    volatile size_t sink = 0;
    printf(
        "class load hook, %zu classes of a real start on %s (%zu bytes on average, median %zu),\n"
        "every class sent, %d pairs; us per class, the hook (A) against its floor by hand (B)\n",
        n, jdk.name.c_str(), bench::averageSize(classes), bench::medianSize(classes), pairs);
    bench::printHeader("hook us", "floor us", "");

    for (const bool inst : {false, true}) {
        if (inst) {
            server.answerInstrumented({kIds[0], kIds[1], kIds[2]});
        } else {
            server.answerUnchanged();
        }
        const std::string kind = inst ? "instrumented" : "unchanged";
        std::string warmRoot = base.file("warm-" + kind), coldRoot = base.file("cold-" + kind);
        const std::string floorRoot = base.file("floor-" + kind);
        hookWith(&warmRoot);  // fills the warm cache
        const std::string prefix = prefixBelow(warmRoot);
        std::vector<std::string> warmStems, floorStems;
        for (const ClassFile& c : classes) {
            const std::string digest = byhand::md5Hex(c.bytes.data(), c.bytes.size());
            warmStems.push_back(byhand::entryStem(warmRoot, prefix, c.name.c_str(), digest));
            floorStems.push_back(byhand::entryStem(floorRoot, prefix, c.name.c_str(), digest));
            if (!fs::is_regular_file(warmStems.back() + ".class")) {
                fprintf(stderr, "no cache entry %s.class\n", warmStems.back().c_str());
                return 1;
            }
        }

        auto readEntry = [&](const std::string& file) {
            unsigned char* data = nullptr;
            size_t size = 0;
            if (!byhand::readFile(file, &data, &size)) abort();
            sink = sink + size;
            free(data);
        };
        const bench::Paired warm = bench::runPaired(
            pairs, [&] { return hookWith(&warmRoot); },
            [&] {
                return bench::microsPer(n, [&] {
                    for (size_t i = 0; i < n; ++i) {
                        const ClassFile& c = classes[i];
                        sink = sink + byhand::md5Hex(c.bytes.data(), c.bytes.size())[0];
                        readEntry(warmStems[i] + ".class");
                        if (inst) readEntry(warmStems[i] + ".tm");
                    }
                });
            });

        auto rawExchange = [&](const ClassFile& c, byhand::Reply* reply) {
            if (!byhand::exchange(fd, c.name.c_str(), c.bytes.data(),
                                  static_cast<int32_t>(c.bytes.size()), reply)) {
                fprintf(stderr, "the floor's exchange failed\n");
                exit(1);
            }
        };
        const bench::Paired none = bench::runPaired(
            pairs, [&] { return hookWith(nullptr); },
            [&] {
                return bench::microsPer(n, [&] {
                    for (const ClassFile& c : classes) {
                        byhand::Reply reply;
                        rawExchange(c, &reply);
                        free(reply.bytes);
                    }
                });
            });

        const bench::Paired cold = bench::runPaired(
            pairs,
            [&] {
                fs::remove_all(coldRoot);
                return hookWith(&coldRoot);
            },
            [&] {
                fs::remove_all(floorRoot);
                return bench::microsPer(n, [&] {
                    for (size_t i = 0; i < n; ++i) {
                        const ClassFile& c = classes[i];
                        const std::string digest = byhand::md5Hex(c.bytes.data(), c.bytes.size());
                        const std::string& stem = floorStems[i];
                        sink = sink + digest[0];
                        const int miss = open((stem + ".class").c_str(), O_RDONLY | O_CLOEXEC);
                        if (miss >= 0) abort();
                        byhand::Reply reply;
                        rawExchange(c, &reply);
                        const bool stored =
                            reply.length > 0 ? byhand::storeEntry(stem, reply.bytes,
                                                                  static_cast<size_t>(reply.length),
                                                                  reply.count, reply.ids)
                                             : byhand::storeEmpty(stem);
                        if (!stored) abort();
                        free(reply.bytes);
                    }
                });
            });

        printf("answered %s:\n", kind.c_str());
        bench::printPaired("warm cache", warm);
        bench::printPaired("no cache", none);
        bench::printPaired("cold cache", cold);
    }
    // The floors' digest is their own; where it is slower than the agent's,
    // the warm and cold ratios come out that much lower.
    const bench::Paired md5 = bench::runPaired(
        pairs,
        [&] {
            return bench::microsPer(n, [&] {
                unsigned char d[MD5_SIZE];
                for (const ClassFile& c : classes) {
                    md5_buffer(c.bytes.data(), static_cast<unsigned int>(c.bytes.size()), d);
                    sink = sink + d[0];
                }
            });
        },
        [&] {
            return bench::microsPer(n, [&] {
                unsigned char d[16];
                for (const ClassFile& c : classes) {
                    byhand::md5ref::digest(c.bytes.data(), c.bytes.size(), d);
                    sink = sink + d[0];
                }
            });
        });
    printf("of which MD5:\n");
    bench::printPaired("the agent's digest / the floors' digest", md5);
    close(fd);
    return 0;
}
