// Many threads loading classes on a cold cache, against a server that takes
// 2 ms per reply: hook.Many loads its 300 classes from 8 threads, each class
// answered with new bytes and one traced id, so every load is an exchange
// and a store. Exchanges are one at a time on the one connection; how much
// else waits for the load lock is what this shows. Each agent library given
// on the command line (default: the one built here) runs the same program in
// turn, every run on a fresh cache root; medians of the wall times.
//
//   bench_parallel_load_bench [repetitions] [agent library]...   (default 7)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "java_runner.h"
#include "test_server.h"

namespace {

using bench::median;

using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    std::vector<std::string> agents;
    for (int i = 2; i < argc; ++i) agents.push_back(argv[i]);
    if (agents.empty()) agents.push_back(QUV_AGENT_PATH);

    quvtest::TestServer server;
    server.setRecordRaw(false);
    server.setConfig(quvtest::ConfigBlock().skipCore(1).end().bytes());
    server.setReplyDelay(2ms);
    for (int i = 0; i < 300; ++i) {
        char name[32];
        snprintf(name, sizeof name, "hook/Many$C%03d", i);
        server.setPolicy(
            name, quvtest::ReplyPolicy::replace(
                      quvtest::loadClassFile(quvtest::fixtureClassFile("hook", name)), {1000 + i}));
    }

    std::vector<std::vector<double>> seconds(agents.size());
    for (int r = 0; r < repetitions; ++r) {
        for (size_t a = 0; a < agents.size(); ++a) {
            quvtest::TempDir root("quv-parallel-bench");
            quvtest::AgentOptions options;
            options.agentPath = agents[a];
            options.cachePath = root.path();
            quvtest::JavaCommand cmd;
            cmd.jvmArgs = quvtest::agentArgs(server.port(), options);
            quvtest::appendClassPath(cmd, "hook");
            cmd.mainClass = "hook.Many";
            cmd.timeoutSeconds = 120;
            const quvtest::JavaResult result = quvtest::runJava(cmd);
            if (result.exitStatus != 0 || result.out.find("many ok") == std::string::npos) {
                fprintf(stderr, "run failed with %s:\n%s", agents[a].c_str(),
                        result.describe().c_str());
                return 1;
            }
            seconds[a].push_back(result.seconds);
        }
    }

    printf("hook.Many, 8 threads, 300 classes, cold cache, 2 ms per reply, %d runs each, medians\n",
           repetitions);
    const double first = median(seconds[0]);
    for (size_t a = 0; a < agents.size(); ++a) {
        const double m = median(seconds[a]);
        printf("%8.3f s  %6.3fx  %s\n", m, m / first, agents[a].c_str());
    }
    return 0;
}
