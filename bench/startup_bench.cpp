// JVM start-up cost of the agent's class load path, side by side, on a small
// program that loads several hundred classes (bench.Startup of hook-bench):
//
//   no agent
//   no agent, -Xshare:off     the price of losing class-data sharing, which the
//                             early class hook costs when core classes are sent
//   no-op hook agent          the VM's own price for a class hook: an agent that
//                             takes the same capabilities and events and does
//                             nothing (bench/hook_only), plain and with the
//                             early class hook of the every-class configuration
//   agent, core classes skipped:  cold cache | no cache | warm cache
//   agent, every class sent:      cold cache | no cache | warm cache
//
// The agent exchanges classes with the test server over loopback. A cold cache
// is a fresh empty directory for each run; a warm one was filled by an
// unmeasured run first. The paths run in turn, repetition after repetition
// (the order rotated each time), and each figure is the median wall time of
// its runs, with the median CPU time (user + system) of the JVM beside it,
// which a loaded machine disturbs less. Then the ratios that matter:
//
//   cold / no cache                      (goal <= 1.1, both configurations)
//   warm, core skipped / no agent        (goal <= 1.05)
//   warm, every class / no agent with -Xshare:off   (goal <= 1.05)
//
// and how the warm starts split into the VM's price for the hook (no-op hook
// agent against its base) and the agent's own cost (warm against the no-op
// hook agent), in wall and CPU time.
//
//   bench_startup_bench [repetitions] [agent library]...
//       repetitions: default 11, also QUV_BENCH_REPS; agent libraries: default
//       the one built here. With several (say, before and after a change) each
//       gets its own agent paths, all run in the same rotation, and its ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "java_runner.h"
#include "test_server.h"

namespace {

using bench::median;

using namespace std::chrono_literals;

const char* kSet = "hook-bench";
const char* kMain = "bench.Startup";

enum class Cache { None, Cold, Warm };
enum class Hook { None, Plain, Early };  // the no-op hook agent instead of ours

struct Path {
    std::string label;
    std::string library;  // the agent library of an agent path
    bool agent = false;
    bool skipCore = false;
    Cache cache = Cache::None;
    bool shareOff = false;  // -Xshare:off
    Hook hookOnly = Hook::None;
    std::unique_ptr<quvtest::TestServer> server;
    std::unique_ptr<quvtest::TempDir> warmDir;
    std::vector<double> seconds;
    std::vector<double> cpuSeconds;
    std::vector<size_t> exchanged;  // class requests the server received, per run
    size_t handled = 0;             // classes that went through the agent's path
    int failures = 0;
};

size_t medianCount(std::vector<size_t> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One run of the path; returns the requests the server got from it.
bool runOnce(const quvtest::Jdk& jdk, Path& p, double* seconds, double* cpuSeconds,
             size_t* requests) {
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
        options.agentPath = p.library;
        cmd.jvmArgs = quvtest::agentArgs(p.server->port(), options);
    }
    if (p.hookOnly != Hook::None) {
        quvtest::AgentOptions options;
        options.agentPath = std::string(QUV_HOOK_ONLY_AGENT);
        if (p.hookOnly == Hook::Early) options.agentOptions = "early";
        options.host.reset();
        options.includePort = false;
        cmd.jvmArgs = quvtest::agentArgs(0, options);  // the same boot class path as ours
    }
    if (p.shareOff) cmd.jvmArgs.push_back("-Xshare:off");
    quvtest::appendClassPath(cmd, kSet);
    cmd.mainClass = kMain;
    cmd.timeoutSeconds = 60;

    const int before = p.agent ? p.server->accepted() : 0;
    quvtest::JavaResult r = quvtest::runJava(cmd);
    *seconds = r.seconds;
    *cpuSeconds = r.cpuSeconds;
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
        fprintf(stderr, "%s: run failed\n%s\n", p.label.c_str(), r.describe().c_str());
        ++p.failures;
    }
    return ok;
}

void printRatio(const char* what, double num, double den, double goal) {
    const double ratio = den > 0 ? num / den : 0;
    printf("  %-52s %6.3f  (goal <= %.2f%s)\n", what, ratio, goal, ratio <= goal ? "" : ", missed");
}

// The agent paths of one library, in this order.
enum { kSkipCold, kSkipNone, kSkipWarm, kAllCold, kAllNone, kAllWarm, kAgentPaths };

void benchJdk(const quvtest::Jdk& jdk, int repetitions, const std::vector<std::string>& libraries) {
    enum { kNoAgent, kShareOff, kHookOnly, kHookEarly, kBasePaths };
    auto path = [](std::string label, bool agent, bool skipCore, Cache cache, bool shareOff,
                   Hook hookOnly) {
        Path p;
        p.label = std::move(label);
        p.agent = agent;
        p.skipCore = skipCore;
        p.cache = cache;
        p.shareOff = shareOff;
        p.hookOnly = hookOnly;
        return p;
    };
    std::vector<Path> paths;
    paths.push_back(path("no agent", false, false, Cache::None, false, Hook::None));
    paths.push_back(path("no agent, -Xshare:off", false, false, Cache::None, true, Hook::None));
    paths.push_back(path("no-op hook agent", false, true, Cache::None, false, Hook::Plain));
    paths.push_back(
        path("no-op hook agent, early hook", false, false, Cache::None, false, Hook::Early));
    for (size_t l = 0; l < libraries.size(); ++l) {
        // With several libraries each label names its library by number.
        const std::string tag = libraries.size() > 1 ? "[" + std::to_string(l + 1) + "] " : "";
        const struct {
            const char* label;
            bool skipCore;
            Cache cache;
        } kinds[kAgentPaths] = {
            {"agent, core skipped, cold cache", true, Cache::Cold},
            {"agent, core skipped, no cache", true, Cache::None},
            {"agent, core skipped, warm cache", true, Cache::Warm},
            {"agent, every class, cold cache", false, Cache::Cold},
            {"agent, every class, no cache", false, Cache::None},
            {"agent, every class, warm cache", false, Cache::Warm},
        };
        for (const auto& k : kinds) {
            paths.push_back(path(tag + k.label, true, k.skipCore, k.cache, false, Hook::None));
            paths.back().library = libraries[l];
        }
    }
    const int kPaths = static_cast<int>(paths.size());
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
        double s, cpu;
        size_t n;
        runOnce(jdk, p, &s, &cpu, &n);
        if (p.cache == Cache::Warm) p.handled = n;
    }
    for (int i = 0; i < repetitions; ++i) {
        for (int k = 0; k < kPaths; ++k) {
            Path& p = paths[(i + k) % kPaths];
            double s, cpu;
            size_t n;
            if (runOnce(jdk, p, &s, &cpu, &n)) {
                p.seconds.push_back(s);
                p.cpuSeconds.push_back(cpu);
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
    for (size_t l = 0; libraries.size() > 1 && l < libraries.size(); ++l) {
        printf("[%zu] %s\n", l + 1, libraries[l].c_str());
    }
    printf("%-38s %9s %9s %9s %10s %10s %9s %13s\n", "path", "wall ms", "min ms", "cpu ms",
           "x no agent", "exchanged", "handled", "us per class");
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
        printf("%-38s %9.1f %9.1f %9.1f %10.3f %10zu %9zu %13s%s\n", p.label.c_str(), t * 1e3,
               fastest * 1e3, median(p.cpuSeconds) * 1e3, noAgent > 0 ? t / noAgent : 0,
               medianCount(p.exchanged), p.handled, perClass,
               p.failures ? "  (some runs failed)" : "");
    }
    auto med = [&](int k) { return median(paths[k].seconds); };
    auto cpu = [&](int k) { return median(paths[k].cpuSeconds); };
    for (size_t l = 0; l < libraries.size(); ++l) {
        const int a = kBasePaths + static_cast<int>(l) * kAgentPaths;
        if (libraries.size() > 1) printf("[%zu] ", l + 1);
        printf("ratios:\n");
        printRatio("core skipped: cold cache / no cache", med(a + kSkipCold), med(a + kSkipNone),
                   1.10);
        printRatio("every class: cold cache / no cache", med(a + kAllCold), med(a + kAllNone),
                   1.10);
        printRatio("core skipped, warm cache / no agent", med(a + kSkipWarm), noAgent, 1.05);
        printRatio("every class, warm cache / no agent with -Xshare:off", med(a + kAllWarm),
                   shareOff, 1.05);
        printf("the same in CPU time:\n");
        printRatio("core skipped: cold cache / no cache", cpu(a + kSkipCold), cpu(a + kSkipNone),
                   1.10);
        printRatio("every class: cold cache / no cache", cpu(a + kAllCold), cpu(a + kAllNone),
                   1.10);
        printRatio("core skipped, warm cache / no agent", cpu(a + kSkipWarm), cpu(kNoAgent), 1.05);
        printRatio("every class, warm cache / no agent with -Xshare:off", cpu(a + kAllWarm),
                   cpu(kShareOff), 1.05);
        // Warm start = base + the VM's price for a hook + the agent's own cost.
        printf("warm starts split (wall ms | cpu ms):\n");
        auto split = [&](const char* what, int warm, int hook, int base) {
            const size_t n = paths[warm].handled;
            printf(
                "  %-14s VM's hook price %+6.1f | %+6.1f   agent's own %+6.1f | %+6.1f"
                "  (%.1f | %.1f us per class answered)\n",
                what, (med(hook) - med(base)) * 1e3, (cpu(hook) - cpu(base)) * 1e3,
                (med(warm) - med(hook)) * 1e3, (cpu(warm) - cpu(hook)) * 1e3,
                n ? (med(warm) - med(hook)) * 1e6 / n : 0,
                n ? (cpu(warm) - cpu(hook)) * 1e6 / n : 0);
        };
        split("core skipped", a + kSkipWarm, kHookOnly, kNoAgent);
        split("every class", a + kAllWarm, kHookEarly, kShareOff);
    }
    printf(
        "exchanged: class requests the server received per run; handled: classes that went\n"
        "through the agent's path (for the warm cache: the entries it answered from);\n"
        "us per class: (median - median of the base) / handled, the base being no agent for\n"
        "core skipped and no agent with -Xshare:off for every class; it includes the agent's\n"
        "fixed start-up cost. VM's hook price: the no-op hook agent against no agent (plain)\n"
        "or no agent with -Xshare:off (early hook); agent's own: the warm start against the\n"
        "no-op hook agent.\n");
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 11;
    if (const char* env = getenv("QUV_BENCH_REPS")) repetitions = std::max(1, atoi(env));
    if (argc > 1) repetitions = std::max(1, atoi(argv[1]));
    std::vector<std::string> libraries;
    for (int i = 2; i < argc; ++i) libraries.push_back(argv[i]);
    if (libraries.empty()) libraries.push_back(QUV_AGENT_PATH);
    for (const quvtest::Jdk& jdk : quvtest::availableJdks()) benchJdk(jdk, repetitions, libraries);
    return 0;
}
