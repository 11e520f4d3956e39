// Many threads loading classes on a cold cache, against a server that takes
// 2 ms per reply: hook.Many loads its 300 classes from 8 threads, so every
// load is an exchange and a store. Exchanges are one at a time on the one
// connection; how much else waits is what this shows. The classes are
// answered unchanged, or instrumented: each with its own bytes grown to the
// size of a class of a real start (the JDK's own sizes, in their order) by an
// attribute the VM ignores. The floor is the by-hand agent (bench/hook_only),
// which does the same work with plain socket and file calls under one mutex
// for the exchange. Each agent library runs in pairs against it, every run
// on a fresh cache root.
//
//   bench_parallel_load_bench [pairs] [agent library]...   (default 3)
//       QUV_BENCH_JDK=<name>: the JDK to run (default jdk17)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using namespace std::chrono_literals;

double runMany(const bench::Jdk& jdk, bench::BenchServer& server, const std::string& agentPath,
               bool byHand) {
    bench::TempDir root("quv-parallel-bench");
    bench::AgentOptions options;
    if (byHand) {
        options.agentPath = std::string(QUV_BY_HAND_AGENT);
        options.agentOptions = std::to_string(server.port()) + ",cache=" + root.path() + ",skip";
        options.host.reset();
        options.includePort = false;
    } else {
        options.agentPath = agentPath;
        options.cachePath = root.path();
    }
    bench::JavaCommand cmd;
    cmd.java = jdk.java();
    cmd.jvmArgs = bench::agentArgs(server.port(), options);
    bench::appendClassPath(cmd, "hook");
    cmd.mainClass = "hook.Many";
    cmd.timeoutSeconds = 120;
    const int before = server.accepted();
    const bench::JavaResult result = bench::runJava(cmd);
    if (result.exitStatus != 0 || result.out.find("many ok") == std::string::npos ||
        !server.waitForFinished(before + 1, 10s)) {
        fprintf(stderr, "run failed with %s:\n%s", byHand ? "the by-hand agent" : agentPath.c_str(),
                result.describe().c_str());
        return -1;
    }
    return result.seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = bench::intArg(argc, argv, 1, 3);
    std::vector<std::string> agents;
    for (int i = 2; i < argc; ++i) agents.push_back(argv[i]);
    if (agents.empty()) agents.push_back(QUV_AGENT_PATH);

    const bench::Jdk jdk = bench::benchJdk();
    const std::vector<bench::ClassFile> real = bench::recordStartClasses(jdk.java());
    if (real.empty()) return 1;
    std::vector<bench::Bytes> grown;
    size_t total = 0;
    for (int i = 0; i < 300; ++i) {
        char name[32];
        snprintf(name, sizeof name, "hook/Many$C%03d", i);
        const bench::Bytes bytes = bench::loadFile(bench::classFile("hook", name));
        grown.push_back(
            bench::padClassFile(bytes, real[static_cast<size_t>(i) % real.size()].bytes.size()));
        total += grown.back().size();
    }

    printf(
        "%s: hook.Many, 8 threads, 300 classes, cold cache, 2 ms per reply, %d pairs; seconds,\n"
        "the agent (A) against the by-hand agent (B); one connection makes 0.6 s of replies\n",
        jdk.name.c_str(), pairs);
    bench::printHeader("agent s", "by hand s", "");
    for (const bool instrumented : {false, true}) {
        bench::ServerSetup setup;
        setup.config = bench::ConfigBlock().skipCore(1).end().bytes();
        setup.replyDelay = 2ms;
        bench::BenchServer server(setup);
        if (instrumented) {
            for (int i = 0; i < 300; ++i) {
                char name[32];
                snprintf(name, sizeof name, "hook/Many$C%03d", i);
                server.replace(name, grown[static_cast<size_t>(i)], {});
            }
        }
        for (size_t a = 0; a < agents.size(); ++a) {
            const bench::Paired p = bench::runPaired(
                pairs, [&] { return runMany(jdk, server, agents[a], false); },
                [&] { return runMany(jdk, server, agents[a], true); });
            std::string label =
                instrumented ? "instrumented (" + std::to_string(total / 300) + " bytes on average)"
                             : std::string("unchanged");
            if (agents.size() > 1) label = "[" + std::to_string(a + 1) + "] " + label;
            bench::printPaired(label.c_str(), p);
        }
    }
    for (size_t a = 0; agents.size() > 1 && a < agents.size(); ++a) {
        printf("[%zu] %s\n", a + 1, agents[a].c_str());
    }
    return 0;
}
