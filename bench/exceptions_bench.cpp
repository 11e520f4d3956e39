// The cost of exception capture on a throw-and-catch loop (acc.Thrower, timed
// inside Java after a warm-up), in paired JVM runs per JDK. Each run has its
// own server (core classes skipped, capture on or off) and the receiver
// quv.test.receiver=quiet, which counts and returns at once. The comparisons:
//
//   capture on:  the agent  vs  the by-hand agent (bench/hook_only) doing
//                the same capture with plain JVMTI and JNI calls: the floor
//   capture on:  the agent  vs  no agent (what capture costs a program)
//   capture off: the agent  vs  no agent
//   -Xint, capture on: the agent  vs  the by-hand agent (the callback's own
//                share: in compiled code each captured throw also
//                deoptimises its frame, which both sides pay)
//
// Each run's figure is the time per iteration of the timed loop.
//
//   bench_exceptions_bench [pairs] [iterations]      defaults: 5 300000
//       QUV_BENCH_JDK=<name> runs only that JDK (jdk17, temurin25).
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

enum class Who { NoAgent, Agent, ByHand };

struct Side {
    Who who = Who::NoAgent;
    bool capture = false;
    bool interpreted = false;
};

// Nanoseconds per iteration of the timed loop, or -1 when the run failed.
double runOnce(const bench::Jdk& jdk, const Side& side, long iterations, int* failures) {
    bench::ConfigBlock config;
    config.skipCore(1);
    if (side.capture) config.captureExceptions(1);
    bench::ServerSetup setup;
    setup.config = config.end().bytes();
    bench::BenchServer server(setup);

    bench::JavaCommand cmd;
    cmd.java = jdk.java();
    bench::AgentOptions options;
    options.extra.push_back("-Dquv.test.receiver=quiet");
    if (side.who == Who::Agent) {
        options.verbose = "0";
        cmd.jvmArgs = bench::agentArgs(server.port(), options);
    } else if (side.who == Who::ByHand) {
        options.agentPath = std::string(QUV_BY_HAND_AGENT);
        options.agentOptions =
            std::to_string(server.port()) + ",skip" + (side.capture ? ",exceptions" : "");
        options.host.reset();
        options.includePort = false;
        cmd.jvmArgs = bench::agentArgs(0, options);  // the same boot class path as ours
    }
    if (side.interpreted) cmd.jvmArgs.push_back("-Xint");
    bench::appendClassPath(cmd, "exceptions");
    cmd.mainClass = "acc.Thrower";
    cmd.args = {"time", std::to_string(iterations)};
    cmd.timeoutSeconds = 300;
    const bench::JavaResult r = bench::runJava(cmd);
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        long count = 0;
        double ns = 0;
        if (sscanf(line.c_str(), "loop %ld %lf", &count, &ns) == 2 && count == iterations)
            return ns / static_cast<double>(iterations);
    }
    fprintf(stderr, "run failed\n%s\n", r.describe().c_str());
    ++*failures;
    return -1;
}

struct Comparison {
    const char* label;
    Side a, b;
};

}  // namespace

int main(int argc, char** argv) {
    const int pairs = bench::intArg(argc, argv, 1, 5);
    const long iterations = argc > 2 ? std::max(1L, atol(argv[2])) : 300000;
    const char* only = getenv("QUV_BENCH_JDK");
    printf(
        "throw-and-catch loop, %ld iterations per run, %d pairs per comparison;\n"
        "ns per iteration, A against B\n",
        iterations, pairs);
    const Side agentOn{Who::Agent, true, false}, byHandOn{Who::ByHand, true, false};
    const Side agentOff{Who::Agent, false, false}, none{Who::NoAgent, false, false};
    const Side agentOnInt{Who::Agent, true, true}, byHandOnInt{Who::ByHand, true, true};
    const Comparison comparisons[] = {
        {"capture on: agent / by hand", agentOn, byHandOn},
        {"capture on: agent / no agent", agentOn, none},
        {"capture off: agent / no agent", agentOff, none},
        {"-Xint, capture on: agent / by hand", agentOnInt, byHandOnInt},
    };
    int failures = 0;
    for (const bench::Jdk& jdk : bench::availableJdks()) {
        if (only != nullptr && jdk.name != only) continue;
        printf("\n%s\n", jdk.name.c_str());
        bench::printHeader("A ns", "B ns", "");
        for (const Comparison& c : comparisons) {
            const bench::Paired p = bench::runPaired(
                pairs, [&] { return runOnce(jdk, c.a, iterations, &failures); },
                [&] { return runOnce(jdk, c.b, iterations, &failures); });
            bench::printPaired(c.label, p);
        }
    }
    if (failures > 0) printf("(%d runs failed and were left out)\n", failures);
    return failures == 0 ? 0 : 1;
}
