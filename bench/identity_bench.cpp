// ObjectIdentity.get in a real JVM (ident.IdentityBench, timed inside Java
// after a warm-up): first requests (a new OID drawn and stored in the tag) and
// repeated requests (the tag read back), on 1 and 8 threads. Prints ns per
// call, per JDK.
//
//   bench_identity_bench [objects per thread] [repeats] [runs]
//                                          defaults: 200000 20 3
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "java_runner.h"
#include "test_server.h"

namespace {

struct Figures {
    double first = -1, repeat = -1;  // ns per call
};

Figures runOnce(const quvtest::Jdk& jdk, int threads, long objects, int repeats) {
    quvtest::TestServer server;
    server.setHostId(3);
    server.setConfig(quvtest::ConfigBlock().skipCore(1).end().bytes());
    quvtest::JavaCommand cmd;
    cmd.java = jdk.java();
    quvtest::AgentOptions options;
    options.verbose = "0";
    cmd.jvmArgs = quvtest::agentArgs(server.port(), options);
    cmd.jvmArgs.push_back("-Xmx2g");
    quvtest::appendClassPath(cmd, "identity");
    cmd.mainClass = "ident.IdentityBench";
    cmd.args = {std::to_string(threads), std::to_string(objects), std::to_string(repeats)};
    cmd.timeoutSeconds = 300;
    quvtest::JavaResult r = quvtest::runJava(cmd);
    Figures f;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        int t = 0;
        double ns = 0;
        if (sscanf(line.c_str(), "first %d %lf", &t, &ns) == 2 && t == threads) f.first = ns;
        if (sscanf(line.c_str(), "repeat %d %lf", &t, &ns) == 2 && t == threads) f.repeat = ns;
    }
    if (f.first < 0 || f.repeat < 0) {
        fprintf(stderr, "%d threads: run failed\n%s\n", threads, r.describe().c_str());
    }
    return f;
}

double best(double a, double b) { return a < 0 ? b : (b < 0 ? a : std::min(a, b)); }

}  // namespace

int main(int argc, char** argv) {
    const long objects = argc > 1 ? atol(argv[1]) : 200000;
    const int repeats = argc > 2 ? atoi(argv[2]) : 20;
    const int runs = argc > 3 ? atoi(argv[3]) : 3;
    printf("ObjectIdentity.get: %ld objects per thread, %d repeats, best of %d runs\n", objects,
           repeats, runs);
    int failures = 0;
    for (const auto& jdk : quvtest::availableJdks()) {
        printf("\n%s\n", jdk.name.c_str());
        printf("  %-8s %18s %18s\n", "threads", "first ns/call", "repeat ns/call");
        for (int threads : {1, 8}) {
            Figures f;
            for (int i = 0; i < runs; ++i) {
                Figures one = runOnce(jdk, threads, objects, repeats);
                if (one.first < 0 || one.repeat < 0) {
                    ++failures;
                    continue;
                }
                f.first = best(f.first, one.first);
                f.repeat = best(f.repeat, one.repeat);
            }
            printf("  %-8d %18.1f %18.1f\n", threads, f.first, f.repeat);
        }
    }
    printf("\n(ns/call is wall time of all threads divided by all calls)\n");
    return failures == 0 ? 0 : 1;
}
