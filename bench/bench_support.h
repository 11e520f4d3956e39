// What the benchmarks share: paired runs and their ratios, goal lines, and
// the class files of a real JVM start.
//
// A comparison runs A and B in turn, `pairs` times (A first in even pairs, B
// first in odd ones), and keeps the ratio A / B of each pair; it reports the
// median of those ratios and their min-max, so that the machine's drift hits
// both sides of every ratio alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_jvmti.h"
#include "bench_server.h"
#include "jvm_run.h"

namespace bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Spread {
    double median = 0, min = 0, max = 0;
    size_t n = 0;
};

inline Spread spread(const std::vector<double>& v) {
    Spread s;
    s.n = v.size();
    if (v.empty()) return s;
    s.median = median(v);
    s.min = *std::min_element(v.begin(), v.end());
    s.max = *std::max_element(v.begin(), v.end());
    return s;
}

// The figures of one comparison: each side's own per pair, and their ratios.
struct Paired {
    std::vector<double> a, b, ratio;
};

// Runs a() and b() in turn; each returns a figure (a time), or a negative
// value when the run failed, which drops its pair.
template <typename A, typename B>
Paired runPaired(int pairs, A&& a, B&& b) {
    Paired p;
    for (int i = 0; i < pairs; ++i) {
        double x, y;
        if (i % 2 == 0) {
            x = a();
            y = b();
        } else {
            y = b();
            x = a();
        }
        if (x < 0 || y <= 0) continue;
        p.a.push_back(x);
        p.b.push_back(y);
        p.ratio.push_back(x / y);
    }
    return p;
}

// Microseconds of one call of body, divided by n.
template <typename F>
double microsPer(size_t n, F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    return elapsed.count() / static_cast<double>(n == 0 ? 1 : n);
}

// "<label>  <median A> <median B>  <ratio median> [min - max]"
inline void printPaired(const char* label, const Paired& p, const char* unit = "") {
    const Spread r = spread(p.ratio);
    printf("  %-50s %10.2f %10.2f %s  %6.3f  [%.3f - %.3f]  (%zu pairs)\n", label, median(p.a),
           median(p.b), unit, r.median, r.min, r.max, r.n);
}

// "goal: <label> <= <goal>: <ratio> [min - max], met|missed"
inline void printGoal(const std::string& label, const Paired& p, double goal) {
    const Spread r = spread(p.ratio);
    printf("goal: %-56s <= %.2f: %6.3f [%.3f - %.3f], %s\n", label.c_str(), goal, r.median, r.min,
           r.max, r.n == 0 ? "not measured" : (r.median <= goal ? "met" : "missed"));
}

inline void printHeader(const char* sideA, const char* sideB, const char* unit) {
    printf("  %-50s %10s %10s %s  %6s  %s\n", "", sideA, sideB, unit, "A / B",
           "[min - max] of the pair ratios");
}

struct ClassFile {
    std::string name;
    Bytes bytes;
};

// The classes a real start of bench.Startup hands to the class hook, every
// class sent (the JDK's own classes and the program's), as the server got
// them: real names and sizes.
inline std::vector<ClassFile> recordStartClasses(const std::string& java = QUV_JDK_HOME
                                                 "/bin/java") {
    ServerSetup setup;
    setup.config = ConfigBlock().skipCore(0).end().bytes();
    setup.keepRequests = true;
    BenchServer server(setup);
    JavaCommand cmd;
    cmd.java = java;
    cmd.jvmArgs = agentArgs(server.port());
    appendClassPath(cmd, "hook-bench");
    cmd.mainClass = "bench.Startup";
    JavaResult r = runJava(cmd);
    std::vector<ClassFile> classes;
    if (r.exitStatus != 0 || !server.waitForFinished(1, std::chrono::seconds(10))) {
        fprintf(stderr, "recording run failed\n%s\n", r.describe().c_str());
        return classes;
    }
    for (ClassRequest& req : server.requests(0)) {
        classes.push_back({std::move(req.name), std::move(req.classBytes)});
    }
    return classes;
}

// The JDK named by QUV_BENCH_JDK (jdk17, temurin25), else the first one.
inline Jdk benchJdk() {
    const std::vector<Jdk> jdks = availableJdks();
    if (const char* name = getenv("QUV_BENCH_JDK")) {
        for (const Jdk& j : jdks) {
            if (j.name == name) return j;
        }
        fprintf(stderr, "QUV_BENCH_JDK=%s: no such JDK here, taking %s\n", name,
                jdks.front().name.c_str());
    }
    return jdks.front();
}

inline size_t medianSize(const std::vector<ClassFile>& classes) {
    std::vector<double> sizes;
    for (const ClassFile& c : classes) sizes.push_back(static_cast<double>(c.bytes.size()));
    return static_cast<size_t>(median(sizes));
}

inline size_t averageSize(const std::vector<ClassFile>& classes) {
    size_t total = 0;
    for (const ClassFile& c : classes) total += c.bytes.size();
    return classes.empty() ? 0 : total / classes.size();
}

// The class file grown to `size` bytes with a class attribute the VM ignores
// (a new constant "QuvPadding" names it), or as it is when it is that large
// already or cannot be read: the same class at another size.
inline Bytes padClassFile(const Bytes& in, size_t size) {
    const size_t extra = 2 + 10 + 6;  // the constant and the attribute's header
    if (in.size() + extra >= size || in.size() < 10) return in;
    size_t pos = 8;
    auto u2 = [&](size_t at) { return static_cast<size_t>(in[at] << 8 | in[at + 1]); };
    auto fits = [&](size_t n) { return pos + n <= in.size(); };
    const size_t cpCount = u2(pos);
    pos += 2;
    for (size_t i = 1; i < cpCount; ++i) {
        if (!fits(1)) return in;
        const uint8_t tag = in[pos++];
        switch (tag) {
            case 1:
                if (!fits(2)) return in;
                pos += 2 + u2(pos);
                break;
            case 3:
            case 4:
            case 9:
            case 10:
            case 11:
            case 12:
            case 17:
            case 18:
                pos += 4;
                break;
            case 5:
            case 6:
                pos += 8;
                ++i;
                break;
            case 7:
            case 8:
            case 16:
            case 19:
            case 20:
                pos += 2;
                break;
            case 15:
                pos += 3;
                break;
            default:
                return in;
        }
    }
    const size_t poolEnd = pos;
    pos += 6;  // access flags, this class, super class
    if (!fits(2)) return in;
    pos += 2 + 2 * u2(pos);
    for (int members = 0; members < 2; ++members) {  // fields, then methods
        if (!fits(2)) return in;
        const size_t count = u2(pos);
        pos += 2;
        for (size_t m = 0; m < count; ++m) {
            pos += 6;
            if (!fits(2)) return in;
            const size_t attributes = u2(pos);
            pos += 2;
            for (size_t a = 0; a < attributes; ++a) {
                if (!fits(6)) return in;
                pos += 6 + (size_t{in[pos + 2]} << 24 | size_t{in[pos + 3]} << 16 |
                            size_t{in[pos + 4]} << 8 | in[pos + 5]);
            }
        }
    }
    if (!fits(2)) return in;
    const size_t attributesAt = pos;
    const size_t body = size - in.size() - extra;
    Bytes out(in.begin(), in.begin() + static_cast<long>(poolEnd));
    out[8] = static_cast<uint8_t>((cpCount + 1) >> 8);
    out[9] = static_cast<uint8_t>(cpCount + 1);
    const char name[] = "QuvPadding";
    out.insert(out.end(), {1, 0, 10});
    out.insert(out.end(), name, name + 10);
    out.insert(out.end(), in.begin() + static_cast<long>(poolEnd), in.end());
    const size_t at = attributesAt + 13;
    const size_t attributes = (size_t{out[at]} << 8 | out[at + 1]) + 1;
    out[at] = static_cast<uint8_t>(attributes >> 8);
    out[at + 1] = static_cast<uint8_t>(attributes);
    out.push_back(static_cast<uint8_t>(cpCount >> 8));
    out.push_back(static_cast<uint8_t>(cpCount));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(body >> shift));
    out.insert(out.end(), body, 0);
    return out;
}

// The number from argv[i], or the default.
inline int intArg(int argc, char** argv, int i, int byDefault) {
    return argc > i ? std::max(1, atoi(argv[i])) : byDefault;
}

}  // namespace bench
