// JVM start-up cost of the agent's class load path, side by side:
//   (a) no agent
//   (b) agent, no cache, every class (core ones too) exchanged with the test
//       server over loopback
//   (c) agent, warm cache (filled by one run first), core classes too
//   (d) agent, no cache, core classes skipped
//   (e) agent, warm cache, core classes skipped
// on a small program that loads several hundred classes. The runs of the
// paths are interleaved, repeated, and the median wall time is reported with
// the number of classes the agent handled and what each class costs.
//
//   bench_startup_bench [repetitions]      (default 5)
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

struct Path {
    const char* label;
    bool agent;
    bool skipCore;
    bool cache;
    std::unique_ptr<quvtest::TestServer> server;
    std::unique_ptr<quvtest::TempDir> cacheDir;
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

quvtest::JavaCommand commandFor(const quvtest::Jdk& jdk, Path& p) {
    quvtest::JavaCommand cmd;
    cmd.java = jdk.java();
    if (p.agent) {
        quvtest::AgentOptions options;
        if (p.cache) options.cachePath = p.cacheDir->path();
        cmd.jvmArgs = quvtest::agentArgs(p.server->port(), options);
    }
    quvtest::appendClassPath(cmd, kSet);
    cmd.mainClass = kMain;
    cmd.timeoutSeconds = 60;
    return cmd;
}

// One run of the path; returns the requests the server got from it.
bool runOnce(const quvtest::Jdk& jdk, Path& p, double* seconds, size_t* requests) {
    quvtest::JavaCommand cmd = commandFor(jdk, p);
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

void benchJdk(const quvtest::Jdk& jdk, int repetitions) {
    Path paths[] = {
        {"(a) no agent", false, false, false, {}, {}, {}, {}, 0, 0},
        {"(b) agent, no cache, core sent", true, false, false, {}, {}, {}, {}, 0, 0},
        {"(c) agent, warm cache, core sent", true, false, true, {}, {}, {}, {}, 0, 0},
        {"(d) agent, no cache, core skipped", true, true, false, {}, {}, {}, {}, 0, 0},
        {"(e) agent, warm cache, core skipped", true, true, true, {}, {}, {}, {}, 0, 0},
    };
    for (Path& p : paths) {
        if (!p.agent) continue;
        p.server = std::make_unique<quvtest::TestServer>();
        p.server->setRecordRaw(false);
        p.server->setConfig(quvtest::ConfigBlock().skipCore(p.skipCore ? 1 : 0).end().bytes());
        if (p.cache) p.cacheDir = std::make_unique<quvtest::TempDir>("quv-bench-cache");
    }

    // One unmeasured round: warms the file system cache and the JDK's files,
    // and fills the cache of the warm-cache paths (which counts the classes
    // they will take from it).
    for (Path& p : paths) {
        double s;
        size_t n;
        runOnce(jdk, p, &s, &n);
        if (p.cache) p.handled = n;
    }
    for (int i = 0; i < repetitions; ++i) {
        for (Path& p : paths) {
            double s;
            size_t n;
            if (runOnce(jdk, p, &s, &n)) {
                p.seconds.push_back(s);
                p.exchanged.push_back(n);
            }
        }
    }
    for (Path& p : paths) {
        if (p.agent && !p.cache) p.handled = medianCount(p.exchanged);
    }

    const double base = median(paths[0].seconds);
    printf("\n%s: %s %s, median of %d runs per path\n", jdk.name.c_str(), kMain, kSet, repetitions);
    printf("%-38s %9s %9s %9s %10s %9s %13s\n", "path", "wall ms", "min ms", "x (a)", "exchanged",
           "handled", "us per class");
    for (Path& p : paths) {
        const double t = median(p.seconds);
        char perClass[32] = "-";
        if (p.agent && p.handled > 0) {
            snprintf(perClass, sizeof perClass, "%.1f", (t - base) * 1e6 / p.handled);
        }
        const double fastest =
            p.seconds.empty() ? 0 : *std::min_element(p.seconds.begin(), p.seconds.end());
        printf("%-38s %9.1f %9.1f %9.2f %10zu %9zu %13s%s\n", p.label, t * 1e3, fastest * 1e3,
               base > 0 ? t / base : 0, medianCount(p.exchanged), p.handled, perClass,
               p.failures ? "  (some runs failed)" : "");
    }
    printf(
        "exchanged: class requests the server received per run; handled: classes that went\n"
        "through the agent's path (for the warm cache: the entries it answered from);\n"
        "us per class: (median - median of (a)) / handled, so it includes the agent's fixed\n"
        "start-up cost and, where core classes are sent, the early class hook capability\n"
        "(no class-data sharing).\n");
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    for (const quvtest::Jdk& jdk : quvtest::availableJdks()) benchJdk(jdk, repetitions);
    return 0;
}
