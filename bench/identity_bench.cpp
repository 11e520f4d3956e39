// ObjectIdentity.get in a real JVM against its C anchor, side by side in one
// run (bench.IdentityPairs of identity-bench): the anchor is
// bench.IdentityAnchor.get of bench/hook_only, loaded as a second agent,
// doing GetTag, an atomic counter and SetTag in a tag space of its own. Each
// pair times both on fresh objects (a new identity drawn and stored), then on
// the objects they have just tagged (the tag read back), on 1 and 8 threads,
// timed inside Java after a warm-up. The goal: fresh objects within 1.1x the
// anchor at 1 and 8 threads.
//
//   bench_identity_bench [pairs] [objects in all, shared out among the threads] [repeats]
//                                           defaults: 7 200000 3
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bench_support.h"

namespace {

struct Figures {
    bench::Paired fresh, repeat;
};

bool runPairs(const bench::Jdk& jdk, int threads, int pairs, long objects, int repeats,
              Figures* f) {
    bench::ServerSetup setup;
    setup.hostId = 3;
    setup.config = bench::ConfigBlock().skipCore(1).end().bytes();
    bench::BenchServer server(setup);
    bench::JavaCommand cmd;
    cmd.java = jdk.java();
    bench::AgentOptions options;
    options.verbose = "0";
    cmd.jvmArgs = bench::agentArgs(server.port(), options);
    cmd.jvmArgs.push_back("-agentpath:" + std::string(QUV_HOOK_ONLY_AGENT) + "=anchor");
    cmd.jvmArgs.push_back("-Xmx2g");
    cmd.jvmArgs.push_back("-Xms2g");
    bench::appendClassPath(cmd, "identity-bench");
    cmd.mainClass = "bench.IdentityPairs";
    cmd.args = {std::to_string(threads), std::to_string(objects), std::to_string(pairs),
                std::to_string(repeats)};
    cmd.timeoutSeconds = 300;
    const bench::JavaResult r = bench::runJava(cmd);
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        char kind[16];
        int t = 0;
        double a = 0, b = 0;
        if (sscanf(line.c_str(), "%15s %d %lf %lf", kind, &t, &a, &b) != 4 || t != threads ||
            b <= 0) {
            continue;
        }
        bench::Paired& p = std::string(kind) == "fresh" ? f->fresh : f->repeat;
        p.a.push_back(a);
        p.b.push_back(b);
        p.ratio.push_back(a / b);
    }
    if (r.exitStatus != 0 || f->fresh.ratio.empty()) {
        fprintf(stderr, "%d threads: run failed\n%s\n", threads, r.describe().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = bench::intArg(argc, argv, 1, 7);
    const long objects = argc > 2 ? atol(argv[2]) : 200000;
    const int repeats = bench::intArg(argc, argv, 3, 3);
    printf(
        "ObjectIdentity.get (A) against the C anchor GetTag + atomic counter + SetTag (B),\n"
        "%ld objects in all per measurement, %d repeats, %d pairs; ns per call\n",
        objects, repeats, pairs);
    int failures = 0;
    for (const bench::Jdk& jdk : bench::availableJdks()) {
        printf("\n%s\n", jdk.name.c_str());
        bench::printHeader("agent ns", "anchor ns", "");
        Figures byThreads[2];
        for (int i = 0; i < 2; ++i) {
            const int threads = i == 0 ? 1 : 8;
            if (!runPairs(jdk, threads, pairs, objects, repeats, &byThreads[i])) ++failures;
            const std::string t = std::to_string(threads) + (threads == 1 ? " thread" : " threads");
            bench::printPaired(("fresh objects, " + t).c_str(), byThreads[i].fresh);
            bench::printPaired(("repeated requests, " + t).c_str(), byThreads[i].repeat);
        }
        for (int i = 0; i < 2; ++i) {
            bench::printGoal(jdk.name + " fresh objects, " + (i == 0 ? "1 thread" : "8 threads"),
                             byThreads[i].fresh, 1.10);
        }
    }
    printf("\n(ns per call: wall time of all threads divided by all calls)\n");
    return failures == 0 ? 0 : 1;
}
