// One class exchange over loopback against the benchmarks' server, in paired
// rounds: the agent's side against a C client on its own connection to the
// same server (bench/floor.h: the request in one gathered send, the reply
// through one buffer, read in one receive when it fits). Two agent sides:
//
//   link: sendClassRequest and readClassReply on the agent's socket stream
//   hook: cbClassFileLoadHook with no cache (the filters, the exchange under
//         loadMutex, the answer handed back), on a JVMTI environment of its
//         own (bench/bench_jvmti.h)
//
// A round is `exchanges` exchanges of one side on its open connection; each
// pair runs one round of each side, in turn, and gives one ratio of wall
// time, and one of this thread's CPU time (the lines marked cpu).
//
//   bench_exchange_bench [pairs] [exchanges]      defaults: 11 2000
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_link.h"
#include "base/settings.h"
#include "bench_support.h"
#include "floor.h"
#include "instr/class_hook.h"
#include "link/connection.h"
#include "link/protocol.h"
#include "link/socket_stream.h"

namespace {

// One buffer, reused for every reply.
class ReplyBuffer final : public ClassMemory {
  public:
    unsigned char* allocate(int32_t size) override {
        buffer_.resize(static_cast<size_t>(size));
        return buffer_.data();
    }
    void release(unsigned char*) override {}

  private:
    std::vector<unsigned char> buffer_;
};

std::vector<unsigned char> floorBuffer;

unsigned char* floorAllocate(size_t n) {
    floorBuffer.resize(n);
    return floorBuffer.data();
}

double threadCpuMicros() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// A side's rounds: each returns wall us per exchange and keeps the CPU time
// of this thread per exchange, which the machine's other load moves less.
template <typename F>
auto timed(std::vector<double>* cpu, int exchanges, F&& once) {
    return [cpu, exchanges, once] {
        const double cpuStart = threadCpuMicros();
        const double wall = bench::microsPer(static_cast<size_t>(exchanges), [&] {
            for (int i = 0; i < exchanges; ++i) once();
        });
        cpu->push_back((threadCpuMicros() - cpuStart) / exchanges);
        return wall;
    };
}

// The CPU ratios of the pairs, A's round against B's in each.
std::vector<double> cpuRatios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    return r;
}

struct Row {
    const char* label;
    const char* name;
    size_t size;
};

}  // namespace

int main(int argc, char** argv) {
    const int pairs = bench::intArg(argc, argv, 1, 11);
    const int exchanges = bench::intArg(argc, argv, 2, 2000);
    startSettings().propVerbose = 0;
    bench::BenchServer server;
    server.replace("bench/Replaced", bench::Bytes(2048, 0xCD), {1, 2, 3});

    const int fd = bench::connectAgentAndFloor(server);
    if (fd < 0) return 1;
    bench::PlainJvmti jvmti;
    jvmtiEnv* env = jvmti.env();

    printf(
        "one class exchange over loopback, %d exchanges per round, %d pairs;\n"
        "us per exchange, the agent (A) against a C client on the same server (B)\n",
        exchanges, pairs);
    bench::printHeader("agent us", "C us", "");
    const Row rows[] = {
        {"unchanged, 512 bytes", "bench/Unchanged", 512},
        {"unchanged, 2 KiB", "bench/Unchanged", 2048},
        {"unchanged, 16 KiB", "bench/Unchanged", 16384},
        {"unchanged, 128 KiB", "bench/Unchanged", 131072},
        {"replaced, 2 KiB, 3 ids", "bench/Replaced", 2048},
    };
    volatile size_t sink = 0;
    for (const Row& row : rows) {
        const std::vector<unsigned char> classFile(row.size, 0xAB);
        const auto length = static_cast<int32_t>(classFile.size());
        ReplyBuffer reply;
        std::vector<double> linkCpu, hookCpu, floorLinkCpu, floorHookCpu;
        auto linkOnce = [&] {
            sendClassRequest(gSocket, row.name, classFile.data(), length);
            sink = sink + (readClassReply(gSocket, reply).ok() ? 1 : 0);
        };
        auto hookOnce = [&] {
            jint newLength = 0;
            unsigned char* newData = nullptr;
            cbClassFileLoadHook(env, nullptr, nullptr, nullptr, row.name, nullptr, length,
                                classFile.data(), &newLength, &newData);
            if (newData != nullptr) env->Deallocate(newData);
            sink = sink + static_cast<size_t>(newLength);
        };
        auto floorOnce = [&] {
            byhand::Reply r;
            if (!byhand::exchange(fd, row.name, classFile.data(), length, &r, &floorAllocate))
                abort();
            sink = sink + static_cast<size_t>(r.length);
        };
        std::vector<double> warm;
        timed(&warm, exchanges, linkOnce)();  // warm-up of both connections
        timed(&warm, exchanges, floorOnce)();
        const bench::Paired linkPairs =
            bench::runPaired(pairs, timed(&linkCpu, exchanges, linkOnce),
                             timed(&floorLinkCpu, exchanges, floorOnce));
        const bench::Paired hookPairs =
            bench::runPaired(pairs, timed(&hookCpu, exchanges, hookOnce),
                             timed(&floorHookCpu, exchanges, floorOnce));
        const std::string label = row.label;
        bench::printPaired((label + ": link / C").c_str(), linkPairs);
        bench::printPaired((label + ": link / C, cpu").c_str(),
                           {linkCpu, floorLinkCpu, cpuRatios(linkCpu, floorLinkCpu)});
        bench::printPaired((label + ": hook / C").c_str(), hookPairs);
        bench::printPaired((label + ": hook / C, cpu").c_str(),
                           {hookCpu, floorHookCpu, cpuRatios(hookCpu, floorHookCpu)});
        if (row.size == 2048) bench::printGoal("exchange in the hook, " + label, hookPairs, 1.05);
    }
    return 0;
}
