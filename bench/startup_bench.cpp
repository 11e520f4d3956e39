// JVM start-up cost of the agent's class load path, side by side, on a small
// program that loads several hundred classes (bench.Startup of hook-bench):
//
//   no agent
//   no agent, -Xshare:off     the price of losing class-data sharing, which the
//                             early class hook costs when core classes are sent
//   agent, core classes skipped:  cold cache | no cache | warm cache
//   agent, every class sent:      cold cache | no cache | warm cache
//
// The agent exchanges classes with the test server over loopback. A cold cache
// is a fresh empty directory for each run; a warm one was filled by an
// unmeasured run first. The paths run in turn, repetition after repetition
// (the order rotated each time), and each figure is the median wall time of
// its runs. Then the ratios that matter:
//
//   cold / no cache                      (goal <= 1.1, both configurations)
//   warm, core skipped / no agent        (goal <= 1.05)
//   warm, every class / no agent with -Xshare:off   (goal <= 1.05)
//
//   bench_startup_bench [repetitions]   (default 11; also QUV_BENCH_REPS)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "java_runner.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

const char* kSet = "hook-bench";
const char* kMain = "bench.Startup";

enum class Cache { None, Cold, Warm };

struct Path {
    const char* label;
    bool agent;
    bool skipCore;
    Cache cache;
    bool shareOff;  // -Xshare:off
    std::unique_ptr<quvtest::TestServer> server;
    std::unique_ptr<quvtest::TempDir> warmDir;
    std::vector<double> seconds;
    std::vector<size_t> exchanged;  // class requests the server received, per run
    size_t handled = 0;             // classes that went through the agent's path
    int failures = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

size_t medianCount(std::vector<size_t> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One run of the path; returns the requests the server got from it.
bool runOnce(const quvtest::Jdk& jdk, Path& p, double* seconds, size_t* requests) {
    quvtest::JavaCommand cmd;
    cmd.java = jdk.java();
    std::unique_ptr<quvtest::TempDir> coldDir;
    if (p.agent) {
        quvtest::AgentOptions options;
        if (p.cache == Cache::Cold) {
            coldDir = std::make_unique<quvtest::TempDir>("quv-bench-cold");
            options.cachePath = coldDir->path();
        } else if (p.cache == Cache::Warm) {
            options.cachePath = p.warmDir->path();
        }
        cmd.jvmArgs = quvtest::agentArgs(p.server->port(), options);
    }
    if (p.shareOff) cmd.jvmArgs.push_back("-Xshare:off");
    quvtest::appendClassPath(cmd, kSet);
    cmd.mainClass = kMain;
    cmd.timeoutSeconds = 60;

    const int before = p.agent ? p.server->accepted() : 0;
    quvtest::JavaResult r = quvtest::runJava(cmd);
    *seconds = r.seconds;
    *requests = 0;
    bool ok = r.exitStatus == 0 && !r.timedOut && r.out.find("startup ") != std::string::npos;
    if (p.agent) {
        if (p.server->waitForFinished(before + 1, 10s)) {
            quvtest::ConnectionRecord rec = p.server->connection(before);
            *requests = rec.requests.size();
            ok = ok && !rec.parseError;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        fprintf(stderr, "%s: run failed\n%s\n", p.label, r.describe().c_str());
        ++p.failures;
    }
    return ok;
}

void printRatio(const char* what, double num, double den, double goal) {
    const double ratio = den > 0 ? num / den : 0;
    printf("  %-52s %6.3f  (goal <= %.2f%s)\n", what, ratio, goal, ratio <= goal ? "" : ", missed");
}

void benchJdk(const quvtest::Jdk& jdk, int repetitions) {
    enum { kNoAgent, kShareOff, kSkipCold, kSkipNone, kSkipWarm, kAllCold, kAllNone, kAllWarm };
    Path paths[] = {
        {"no agent", false, false, Cache::None, false, {}, {}, {}, {}, 0, 0},
        {"no agent, -Xshare:off", false, false, Cache::None, true, {}, {}, {}, {}, 0, 0},
        {"agent, core skipped, cold cache", true, true, Cache::Cold, false, {}, {}, {}, {}, 0, 0},
        {"agent, core skipped, no cache", true, true, Cache::None, false, {}, {}, {}, {}, 0, 0},
        {"agent, core skipped, warm cache", true, true, Cache::Warm, false, {}, {}, {}, {}, 0, 0},
        {"agent, every class, cold cache", true, false, Cache::Cold, false, {}, {}, {}, {}, 0, 0},
        {"agent, every class, no cache", true, false, Cache::None, false, {}, {}, {}, {}, 0, 0},
        {"agent, every class, warm cache", true, false, Cache::Warm, false, {}, {}, {}, {}, 0, 0},
    };
    constexpr int kPaths = sizeof(paths) / sizeof(paths[0]);
    for (Path& p : paths) {
        if (!p.agent) continue;
        p.server = std::make_unique<quvtest::TestServer>();
        p.server->setRecordRaw(false);
        p.server->setConfig(quvtest::ConfigBlock().skipCore(p.skipCore ? 1 : 0).end().bytes());
        if (p.cache == Cache::Warm)
            p.warmDir = std::make_unique<quvtest::TempDir>("quv-bench-warm");
    }

    // One unmeasured round: warms the file system cache and the JDK's files,
    // and fills the warm caches (counting the classes they will answer).
    for (Path& p : paths) {
        double s;
        size_t n;
        runOnce(jdk, p, &s, &n);
        if (p.cache == Cache::Warm) p.handled = n;
    }
    for (int i = 0; i < repetitions; ++i) {
        for (int k = 0; k < kPaths; ++k) {
            Path& p = paths[(i + k) % kPaths];
            double s;
            size_t n;
            if (runOnce(jdk, p, &s, &n)) {
                p.seconds.push_back(s);
                p.exchanged.push_back(n);
            }
        }
    }
    for (Path& p : paths) {
        if (p.agent && p.cache != Cache::Warm) p.handled = medianCount(p.exchanged);
    }

    const double noAgent = median(paths[kNoAgent].seconds);
    const double shareOff = median(paths[kShareOff].seconds);
    printf("\n%s: %s %s, median of %d runs per path\n", jdk.name.c_str(), kMain, kSet, repetitions);
    printf("%-34s %9s %9s %9s %10s %9s %13s\n", "path", "wall ms", "min ms", "x no agent",
           "exchanged", "handled", "us per class");
    for (Path& p : paths) {
        const double t = median(p.seconds);
        // Every-class paths lose class-data sharing: their base is the VM without it.
        const double base = p.agent && !p.skipCore ? shareOff : noAgent;
        char perClass[32] = "-";
        if (p.agent && p.handled > 0) {
            snprintf(perClass, sizeof perClass, "%.1f", (t - base) * 1e6 / p.handled);
        }
        const double fastest =
            p.seconds.empty() ? 0 : *std::min_element(p.seconds.begin(), p.seconds.end());
        printf("%-34s %9.1f %9.1f %10.3f %10zu %9zu %13s%s\n", p.label, t * 1e3, fastest * 1e3,
               noAgent > 0 ? t / noAgent : 0, medianCount(p.exchanged), p.handled, perClass,
               p.failures ? "  (some runs failed)" : "");
    }
    auto med = [&](int k) { return median(paths[k].seconds); };
    printf("ratios:\n");
    printRatio("core skipped: cold cache / no cache", med(kSkipCold), med(kSkipNone), 1.10);
    printRatio("every class: cold cache / no cache", med(kAllCold), med(kAllNone), 1.10);
    printRatio("core skipped, warm cache / no agent", med(kSkipWarm), noAgent, 1.05);
    printRatio("every class, warm cache / no agent with -Xshare:off", med(kAllWarm), shareOff,
               1.05);
    printf(
        "exchanged: class requests the server received per run; handled: classes that went\n"
        "through the agent's path (for the warm cache: the entries it answered from);\n"
        "us per class: (median - median of the base) / handled, the base being no agent for\n"
        "core skipped and no agent with -Xshare:off for every class; it includes the agent's\n"
        "fixed start-up cost.\n");
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 11;
    if (const char* env = getenv("QUV_BENCH_REPS")) repetitions = std::max(1, atoi(env));
    if (argc > 1) repetitions = std::max(1, atoi(argv[1]));
    for (const quvtest::Jdk& jdk : quvtest::availableJdks()) benchJdk(jdk, repetitions);
    return 0;
}
