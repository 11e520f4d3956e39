// JVM start-up cost of the agent's class path, in paired runs, on a small
// program that loads several hundred classes (bench.Startup of hook-bench).
// Every comparison runs its two JVMs in turn (A then B, then B then A, ...)
// and reports the median of the pair ratios A / B in wall time, with their
// min-max, and the median ratio in CPU time (user + system of the JVM).
//
// The agent talks to the benchmarks' server over loopback, which answers every
// class unchanged, or instrumented: the class's own bytes sent back, so every
// instrumented answer has a real size (the JDK's classes and the program's)
// and goes through the instrumented path (new bytes defined by the VM, and on
// a cold cache a .tm and a .class stored, each renamed into place). No traced
// ids are sent: registering them would time the bundled receiver's printing.
// A cold cache is a fresh empty directory for each run; a warm one was filled
// by an unmeasured run first.
//
// The floors share no code with the agent: the JVM with no agent (plain, and
// with -Xshare:off, which the early class hook of the every-class
// configuration costs), the no-op hook agent (bench/hook_only: the VM's own
// price for a class hook), and the by-hand agent (bench/hook_only: the
// agent's work done with plain socket and file calls). The goals:
//
//   cold / no cache <= 1.10 every class, <= 1.05 core classes skipped
//   java -version and Hello, core skipped, warm / no agent <= 1.05
//   warm: unchanged (paired against an earlier agent library when given)
//
//   bench_startup_bench [pairs] [agent library]...
//       pairs per comparison: default 3, also QUV_BENCH_PAIRS. Agent
//       libraries: default the one built here; with several, the first is
//       the reference: each gets its comparisons, and the warm starts of the
//       others are paired with its own.
//       QUV_BENCH_JDK=<name> runs only that JDK (jdk17, temurin25);
//       QUV_BENCH_ROWS=<text>[|<text>...] only the comparisons whose label
//       holds one of the texts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using namespace std::chrono_literals;
using bench::median;

const char* kSet = "hook-bench";
const char* kMain = "bench.Startup";

enum class Who { NoAgent, HookOnly, Agent, ByHand };
// What the JVM runs: bench.Startup, or the small starts `java -version` and
// Hello (basic), whose few hundred classes come mostly from class-data sharing.
enum class Program { Startup, Version, Hello };
enum class Cache { None, Cold, Warm };

struct Path {
    Who who = Who::NoAgent;
    bool skipCore = true;  // agents: core classes skipped (else every class, early hook)
    bool instrumented = false;
    Cache cache = Cache::None;
    bool shareOff = false;
    // -Xbootclasspath/a with the companion classes. The agents are given it
    // unless a row says otherwise (the agent then appends its jar itself, as
    // the README's java line has it); no agent: the boot class path all the same.
    bool bootFlag = false;
    int library = 0;
    Program program = Program::Startup;
    std::string label;
};

// Servers, one per configuration and answer kind, and the warm caches.
struct World {
    const bench::Jdk* jdk = nullptr;
    std::vector<std::string> libraries;
    std::map<std::pair<bool, bool>, std::unique_ptr<bench::BenchServer>> servers;
    std::map<std::string, std::unique_ptr<bench::TempDir>> warm;  // by path key
    int failures = 0;

    bench::BenchServer& server(bool skipCore, bool instrumented) {
        auto& s = servers[{skipCore, instrumented}];
        if (!s) {
            bench::ServerSetup setup;
            setup.config = bench::ConfigBlock().skipCore(skipCore ? 1 : 0).end().bytes();
            s = std::make_unique<bench::BenchServer>(setup);
            if (instrumented) s->answerInstrumented({});
        }
        return *s;
    }
};

std::string keyOf(const Path& p) {
    return std::to_string(static_cast<int>(p.who)) + (p.skipCore ? "s" : "a") +
           (p.instrumented ? "i" : "u") + std::to_string(static_cast<int>(p.cache)) +
           (p.shareOff ? "x" : "") + (p.bootFlag ? "b" : "") + std::to_string(p.library) + "p" +
           std::to_string(static_cast<int>(p.program));
}

struct Run {
    double wall = -1, cpu = -1;
};

Run runOnce(World& w, const Path& p) {
    bench::JavaCommand cmd;
    cmd.java = w.jdk->java();
    std::unique_ptr<bench::TempDir> cold;
    std::string cacheDir;
    if (p.cache == Cache::Cold) {
        cold = std::make_unique<bench::TempDir>("quv-bench-cold");
        cacheDir = cold->path();
    } else if (p.cache == Cache::Warm) {
        auto& dir = w.warm[keyOf(p)];
        if (!dir) dir = std::make_unique<bench::TempDir>("quv-bench-warm");
        cacheDir = dir->path();
    }
    bench::BenchServer* server = nullptr;
    bench::AgentOptions options;
    if (p.who == Who::Agent) {
        server = &w.server(p.skipCore, p.instrumented);
        options.agentPath = w.libraries[static_cast<size_t>(p.library)];
        if (!cacheDir.empty()) options.cachePath = cacheDir;
        if (!p.bootFlag) options.bootClassPath.reset();
        cmd.jvmArgs = bench::agentArgs(server->port(), options);
    } else if (p.who == Who::HookOnly || p.who == Who::ByHand) {
        std::string agentOptions;
        if (p.who == Who::HookOnly) {
            options.agentPath = std::string(QUV_HOOK_ONLY_AGENT);
            if (!p.skipCore) agentOptions = "early";
        } else {
            server = &w.server(p.skipCore, p.instrumented);
            options.agentPath = std::string(QUV_BY_HAND_AGENT);
            agentOptions = std::to_string(server->port());
            if (!cacheDir.empty()) agentOptions += ",cache=" + cacheDir;
            if (p.skipCore) agentOptions += ",skip";
        }
        if (!agentOptions.empty()) options.agentOptions = agentOptions;
        options.host.reset();
        options.includePort = false;
        if (!p.bootFlag) options.bootClassPath.reset();
        cmd.jvmArgs = bench::agentArgs(0, options);  // the same boot class path as ours
    } else if (p.bootFlag) {
        cmd.jvmArgs.push_back("-Xbootclasspath/a:" QUV_JAVA_CLASSES "/companion");
    }
    if (p.shareOff) cmd.jvmArgs.push_back("-Xshare:off");
    const char* expected = "startup ";
    if (p.program == Program::Version) {
        cmd.jvmArgs.push_back("-version");
        expected = "";
    } else if (p.program == Program::Hello) {
        bench::appendClassPath(cmd, "basic");
        cmd.mainClass = "Hello";
        expected = "hello";
    } else {
        bench::appendClassPath(cmd, kSet);
        cmd.mainClass = kMain;
    }
    cmd.timeoutSeconds = 60;

    const int before = server != nullptr ? server->accepted() : 0;
    const bench::JavaResult r = bench::runJava(cmd);
    bool ok = r.exitStatus == 0 && !r.timedOut && r.out.find(expected) != std::string::npos &&
              (p.program != Program::Version || r.err.find(" version ") != std::string::npos);
    if (server != nullptr) {
        ok = ok && server->waitForFinished(before + 1, 10s) && !server->protocolError(before);
    }
    if (!ok) {
        fprintf(stderr, "%s: run failed\n%s\n", p.label.c_str(), r.describe().c_str());
        ++w.failures;
        return {};
    }
    return {r.seconds, r.cpuSeconds};
}

struct Comparison {
    std::string label;
    Path a, b;
    bench::Paired wall;
    std::vector<double> cpuRatio;
};

Path agent(bool skipCore, bool instrumented, Cache cache, int library = 0) {
    Path p;
    p.who = Who::Agent;
    p.skipCore = skipCore;
    p.instrumented = instrumented;
    p.cache = cache;
    p.library = library;
    p.bootFlag = true;
    return p;
}

Path byHand(bool skipCore, bool instrumented, Cache cache) {
    Path p = agent(skipCore, instrumented, cache);
    p.who = Who::ByHand;
    return p;
}

Path noAgent(bool shareOff) {
    Path p;
    p.shareOff = shareOff;
    return p;
}

Path hookOnly(bool early) {
    Path p;
    p.who = Who::HookOnly;
    p.skipCore = !early;
    p.bootFlag = true;
    return p;
}

Path running(Path p, Program program) {
    p.program = program;
    return p;
}

Path withBootFlag(Path p, bool flag) {
    p.bootFlag = flag;
    return p;
}

void measure(World& w, Comparison& c, int pairs) {
    c.a.label = c.label + " (A)";
    c.b.label = c.label + " (B)";
    // Unmeasured: fills a warm cache the first time it is used.
    for (const Path* p : {&c.a, &c.b}) {
        if (p->cache == Cache::Warm && w.warm.count(keyOf(*p)) == 0) runOnce(w, *p);
    }
    std::vector<double> cpuA, cpuB;
    c.wall = bench::runPaired(
        pairs,
        [&] {
            const Run r = runOnce(w, c.a);
            cpuA.push_back(r.cpu);
            return r.wall;
        },
        [&] {
            const Run r = runOnce(w, c.b);
            cpuB.push_back(r.cpu);
            return r.wall;
        });
    for (size_t i = 0; i < cpuA.size() && i < cpuB.size(); ++i) {
        if (cpuA[i] > 0 && cpuB[i] > 0) c.cpuRatio.push_back(cpuA[i] / cpuB[i]);
    }
}

void print(const Comparison& c) {
    const bench::Spread r = bench::spread(c.wall.ratio);
    printf("  %-74s %8.1f %8.1f  %6.3f [%.3f - %.3f]  %6.3f\n", c.label.c_str(),
           median(c.wall.a) * 1e3, median(c.wall.b) * 1e3, r.median, r.min, r.max,
           median(c.cpuRatio));
}

void benchJdk(const bench::Jdk& jdk, int pairs, const std::vector<std::string>& libraries) {
    World w;
    w.jdk = &jdk;
    w.libraries = libraries;
    std::vector<Comparison> cs;
    auto add = [&](std::string label, Path a, Path b) {
        Comparison c;
        c.label = std::move(label);
        c.a = a;
        c.b = b;
        cs.push_back(std::move(c));
    };
    for (int lib = 0; lib < static_cast<int>(libraries.size()); ++lib) {
        const std::string tag = libraries.size() > 1 ? "[" + std::to_string(lib + 1) + "] " : "";
        for (const bool inst : {false, true}) {
            const std::string kind = inst ? ", instrumented" : ", unchanged";
            add(tag + "core skipped: cold / no cache" + kind, agent(true, inst, Cache::Cold, lib),
                agent(true, inst, Cache::None, lib));
            add(tag + "every class: cold / no cache" + kind, agent(false, inst, Cache::Cold, lib),
                agent(false, inst, Cache::None, lib));
            add(tag + "core skipped: warm / no agent" + kind, agent(true, inst, Cache::Warm, lib),
                noAgent(false));
            add(tag + "every class: warm / no agent" + kind, agent(false, inst, Cache::Warm, lib),
                noAgent(false));
        }
        add(tag + "every class: warm / no agent -Xshare:off, unchanged",
            agent(false, false, Cache::Warm, lib), noAgent(true));
        add(tag + "every class: no cache / no agent, unchanged",
            agent(false, false, Cache::None, lib), noAgent(false));
        add(tag + "every class: no cache / no agent -Xshare:off, unchanged",
            agent(false, false, Cache::None, lib), noAgent(true));
        add(tag + "every class: cold / by hand cold, instrumented",
            agent(false, true, Cache::Cold, lib), byHand(false, true, Cache::Cold));
        add(tag + "every class: no cache / by hand no cache, instrumented",
            agent(false, true, Cache::None, lib), byHand(false, true, Cache::None));
        add(tag + "every class: warm / by hand warm, instrumented",
            agent(false, true, Cache::Warm, lib), byHand(false, true, Cache::Warm));
        // The small starts as the README runs them (the agent appends its
        // companion jar), and with -Xbootclasspath/a as before.
        for (const Program small : {Program::Version, Program::Hello}) {
            const std::string name = small == Program::Version ? "java -version" : "Hello";
            const Path warm = running(agent(true, false, Cache::Warm, lib), small);
            add(tag + name + ", core skipped: warm / no agent, unchanged",
                withBootFlag(warm, false), running(noAgent(false), small));
            add(tag + name + ", core skipped, -Xbootclasspath/a: warm / no agent, unchanged", warm,
                running(noAgent(false), small));
        }
        if (lib > 0) {
            for (const bool skip : {true, false}) {
                add(tag + (skip ? "core skipped" : "every class") + ": warm / [1] warm, unchanged",
                    agent(skip, false, Cache::Warm, lib), agent(skip, false, Cache::Warm, 0));
            }
        }
    }
    add("no-op hook agent / no agent", hookOnly(false), noAgent(false));
    add("no-op hook agent, early hook / no agent", hookOnly(true), noAgent(false));
    add("no-op hook agent, early hook / no agent -Xshare:off", hookOnly(true), noAgent(true));
    add("no agent -Xshare:off / no agent", noAgent(true), noAgent(false));
    // The VM's own price for a class hook in a small start, without and with
    // the companion's boot class path. -Xbootclasspath/a alone turns off
    // class-data sharing's archived module graph on JDK 17.
    for (const Program small : {Program::Version, Program::Hello}) {
        const std::string name = small == Program::Version ? "java -version" : "Hello";
        add(name + ": no-op hook agent / no agent",
            withBootFlag(running(hookOnly(false), small), false), running(noAgent(false), small));
        add(name + ": no-op hook agent -Xbootclasspath/a / no agent",
            running(hookOnly(false), small), running(noAgent(false), small));
    }
    add("java -version: no agent -Xbootclasspath/a / no agent",
        running(withBootFlag(noAgent(false), true), Program::Version),
        running(noAgent(false), Program::Version));
    // QUV_BENCH_ROWS=<text>[|<text>...]: only the comparisons whose label holds one.
    if (const char* rows = getenv("QUV_BENCH_ROWS")) {
        std::vector<std::string> wanted;
        for (std::string all = rows; !all.empty();) {
            const size_t bar = all.find('|');
            wanted.push_back(all.substr(0, bar));
            all = bar == std::string::npos ? "" : all.substr(bar + 1);
        }
        auto unwanted = [&](const Comparison& c) {
            for (const std::string& text : wanted) {
                if (c.label.find(text) != std::string::npos) return false;
            }
            return true;
        };
        cs.erase(std::remove_if(cs.begin(), cs.end(), unwanted), cs.end());
    }

    runOnce(w, noAgent(false));  // warms the file system cache
    runOnce(w, noAgent(true));
    for (Comparison& c : cs) measure(w, c, pairs);

    printf("\n%s: %s (%s), %d pairs per comparison\n", jdk.name.c_str(), kMain, kSet, pairs);
    for (size_t l = 0; libraries.size() > 1 && l < libraries.size(); ++l) {
        printf("[%zu] %s\n", l + 1, libraries[l].c_str());
    }
    printf("  %-74s %8s %8s  %s  %6s\n", "A / B", "A ms", "B ms", " wall A/B [min - max]",
           "cpu A/B");
    for (const Comparison& c : cs) print(c);

    auto find = [&](const std::string& label) -> const Comparison* {
        for (const Comparison& c : cs) {
            if (c.label == label) return &c;
        }
        return nullptr;
    };
    for (size_t l = 0; l < libraries.size(); ++l) {
        const std::string tag = libraries.size() > 1 ? "[" + std::to_string(l + 1) + "] " : "";
        for (const char* kind : {", unchanged", ", instrumented"}) {
            const Comparison* every = find(tag + "every class: cold / no cache" + kind);
            const Comparison* skip = find(tag + "core skipped: cold / no cache" + kind);
            if (every != nullptr)
                bench::printGoal(jdk.name + " " + every->label, every->wall, 1.10);
            if (skip != nullptr) bench::printGoal(jdk.name + " " + skip->label, skip->wall, 1.05);
        }
        for (const char* small : {"java -version", "Hello"}) {
            const Comparison* c = find(tag + small + ", core skipped: warm / no agent, unchanged");
            if (c != nullptr) bench::printGoal(jdk.name + " " + c->label, c->wall, 1.05);
        }
        if (l > 0) {
            for (const char* config : {"core skipped", "every class"}) {
                const Comparison* warm = find(tag + config + ": warm / [1] warm, unchanged");
                if (warm != nullptr)
                    bench::printGoal(jdk.name + " " + warm->label + " (unchanged)", warm->wall,
                                     1.02);
            }
        }
    }
    if (libraries.size() == 1) {
        printf(
            "goal: %s warm starts unchanged: compare the warm lines with earlier figures, or\n"
            "      give the earlier agent library first and this one second\n",
            jdk.name.c_str());
    }
    if (w.failures > 0) printf("(%d runs failed and were left out)\n", w.failures);
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 3;
    if (const char* env = getenv("QUV_BENCH_PAIRS")) pairs = std::max(1, atoi(env));
    if (argc > 1) pairs = std::max(1, atoi(argv[1]));
    std::vector<std::string> libraries;
    for (int i = 2; i < argc; ++i) libraries.push_back(argv[i]);
    if (libraries.empty()) libraries.push_back(QUV_AGENT_PATH);
    const char* only = getenv("QUV_BENCH_JDK");
    printf(
        "JVM start-up, paired runs: A / B is the median of the pair ratios of wall time,\n"
        "[min - max] their range; cpu A/B the median ratio of CPU time. Unchanged: every class\n"
        "answered unchanged; instrumented: answered with new bytes (its own, at its real size).\n"
        "Core skipped: java/, sun/, com/sun/ not sent; every class: all sent, early class hook\n"
        "(class-data sharing off). By hand: bench/hook_only's by-hand agent doing the same "
        "work.\n");
    for (const bench::Jdk& jdk : bench::availableJdks()) {
        if (only != nullptr && jdk.name != only) continue;
        benchJdk(jdk, pairs, libraries);
    }
    return 0;
}
