// The cost of exception capture on a throw-and-catch loop (acc.Thrower, timed
// inside Java after a warm-up): without the agent, with the agent and capture
// off, and with capture on and a receiver that returns at once. Prints the
// time per iteration and the ratio to the run without the agent, per JDK.
// The same without and with capture under -Xint shows the callback's own
// share: in compiled code each captured throw also deoptimises its frame.
//
//   bench_exceptions_bench [iterations] [runs]      defaults: 1000000 3
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_server.h"
#include "jvm_run.h"

namespace {

enum class Mode { NoAgent, CaptureOff, CaptureOn };

const char* modeName(Mode m) {
    switch (m) {
        case Mode::NoAgent:
            return "no agent";
        case Mode::CaptureOff:
            return "agent, capture off";
        case Mode::CaptureOn:
            return "agent, capture on (quiet receiver)";
    }
    return "?";
}

// Nanoseconds for the whole timed loop, or -1 when the run failed.
double runOnce(const bench::Jdk& jdk, Mode mode, bool interpreted, long iterations) {
    bench::ConfigBlock config;
    config.skipCore(1);
    if (mode == Mode::CaptureOn) config.captureExceptions(1);
    bench::ServerSetup setup;
    setup.config = config.end().bytes();
    bench::BenchServer server(setup);

    bench::JavaCommand cmd;
    cmd.java = jdk.java();
    if (mode != Mode::NoAgent) {
        bench::AgentOptions options;
        options.verbose = "0";
        options.extra.push_back("-Dquv.test.receiver=quiet");
        cmd.jvmArgs = bench::agentArgs(server.port(), options);
    }
    if (interpreted) cmd.jvmArgs.push_back("-Xint");
    bench::appendClassPath(cmd, "exceptions");
    cmd.mainClass = "acc.Thrower";
    cmd.args = {"time", std::to_string(iterations)};
    cmd.timeoutSeconds = 300;
    bench::JavaResult r = bench::runJava(cmd);
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        long count = 0;
        double ns = 0;
        if (sscanf(line.c_str(), "loop %ld %lf", &count, &ns) == 2 && count == iterations)
            return ns;
    }
    fprintf(stderr, "%s: run failed\n%s\n", modeName(mode), r.describe().c_str());
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? atol(argv[1]) : 1000000;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    printf("throw-and-catch loop: %ld iterations, best of %d runs\n", iterations, runs);
    int failures = 0;
    for (const auto& jdk : bench::availableJdks()) {
        printf("\n%s\n", jdk.name.c_str());
        struct Row {
            Mode mode;
            bool interpreted;
        };
        double base = -1;
        for (Row row :
             {Row{Mode::NoAgent, false}, Row{Mode::CaptureOff, false}, Row{Mode::CaptureOn, false},
              Row{Mode::NoAgent, true}, Row{Mode::CaptureOn, true}}) {
            const Mode mode = row.mode;
            if (row.interpreted && mode == Mode::NoAgent) printf("  -Xint:\n");
            double best = -1;
            for (int i = 0; i < runs; ++i) {
                double ns = runOnce(jdk, mode, row.interpreted, iterations);
                if (ns < 0) {
                    ++failures;
                    continue;
                }
                best = best < 0 ? ns : std::min(best, ns);
            }
            if (best < 0) continue;
            const double perIteration = best / static_cast<double>(iterations);
            if (mode == Mode::NoAgent) base = perIteration;
            printf("  %-36s %10.1f ns/iteration  %9.3f ms total", modeName(mode), perIteration,
                   best / 1e6);
            if (base > 0) printf("  x%.2f", perIteration / base);
            printf("\n");
        }
    }
    return failures == 0 ? 0 : 1;
}
