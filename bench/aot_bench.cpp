// JDK 25's AOT cache with the agent: the whole flow of docs/aot.md (warm the
// agent's cache, quv-cache export, train with agent-hook-start=vminit and
// the index, run with -XX:AOTCache), paired against the same program with
// no agent and its own AOT cache. On a Hello from a jar and on a generated
// program of 1000 classes, each class instrumented (its own bytes back, two
// ids each), with a receiver that prints nothing (bench/java/aot-silent)
// and with the bundled companion, which prints a line per id.
//
//   bench_aot_bench [pairs]        (default 11; needs a JDK 24 or later)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

struct Program {
    std::string label;
    std::string mainClass;
    std::vector<std::string> classes;  // internal names, each instrumented
    std::string jar;                   // the original
};

bool run(const JavaCommand& cmd, const char* what, JavaResult* out = nullptr) {
    JavaResult r = runJava(cmd);
    if (out != nullptr) *out = r;
    if (r.exitStatus != 0 || r.timedOut) {
        fprintf(stderr, "%s failed\n%s\n", what, r.describe().c_str());
        return false;
    }
    return true;
}

JavaCommand tool(const std::string& path, std::vector<std::string> args) {
    JavaCommand cmd;
    cmd.java = path;
    cmd.args = std::move(args);
    cmd.timeoutSeconds = 300;
    return cmd;
}

void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Sources under dir/src, classes under dir/classes, the jar dir/<name>.jar.
bool buildProgram(const Jdk& jdk, const std::string& dir, const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& sources, Program* p) {
    std::vector<std::string> args{"-nowarn", "-d", dir + "/classes"};
    for (const auto& s : sources) {
        writeText(dir + "/src/" + s.first + ".java", s.second);
        args.push_back(dir + "/src/" + s.first + ".java");
        p->classes.push_back(s.first);
    }
    if (!run(tool(jdk.javaHome + "/bin/javac", args), "javac")) return false;
    p->jar = dir + "/" + name + ".jar";
    return run(tool(jdk.javaHome + "/bin/jar",
                    {"--create", "--file", p->jar, "-C", dir + "/classes", "."}),
               "jar");
}

bool helloProgram(const Jdk& jdk, const std::string& dir, Program* p) {
    p->label = "Hello";
    p->mainClass = "hello.Hello";
    return buildProgram(jdk, dir, "hello",
                        {{"hello/Hello",
                          "package hello;\npublic class Hello {\n  public static void "
                          "main(String[] a) { System.out.println(\"hello\"); }\n}\n"}},
                        p);
}

bool manyProgram(const Jdk& jdk, const std::string& dir, int count, Program* p) {
    p->label = std::to_string(count) + " classes";
    p->mainClass = "gen.Main";
    std::vector<std::pair<std::string, std::string>> sources;
    std::string main =
        "package gen;\npublic class Main {\n  public static void main(String[] a) {\n"
        "    long s = 0;\n";
    for (int i = 0; i < count - 1; ++i) {
        char cls[16];
        snprintf(cls, sizeof cls, "C%04d", i);
        sources.push_back({std::string("gen/") + cls,
                           std::string("package gen;\npublic class ") + cls +
                               " {\n  static int n;\n  public static long run(long x) { n++; "
                               "return x * 31 + " +
                               std::to_string(i) + "; }\n  public String toString() { return \"" +
                               cls + "\" + n; }\n}\n"});
        main += std::string("    s = ") + cls + ".run(s);\n";
    }
    main += "    System.out.println(s);\n  }\n}\n";
    sources.push_back({"gen/Main", main});
    return buildProgram(jdk, dir, "gen", sources, p);
}

std::string onlyConfiguration(const std::string& cache) {
    for (const auto& e : fs::directory_iterator(cache)) {
        if (e.is_directory() && e.path().filename().string().size() == 32)
            return e.path().filename().string();
    }
    return "";
}

struct Setup {
    std::string plainAot, exportedJar, index;
    std::string aot[2];  // silent, printing
};

const char* const kCompanions[2] = {"silent receiver", "printing companion"};

// Warm-up, export and the three trainings; false when a step fails.
bool prepare(const Jdk& jdk, BenchServer& server, const Program& p, const std::string& dir,
             const std::string companions[2], Setup* s) {
    int32_t id = 1;
    for (const std::string& name : p.classes) {
        server.replace(name, loadFile(dir + "/classes/" + name + ".class"), {id, id + 1});
        id += 2;
    }
    const std::string cache = dir + "/cache";
    AgentOptions warm;
    warm.cachePath = cache;
    warm.bootClassPath = companions[0];
    JavaCommand cmd;
    cmd.java = jdk.java();
    cmd.jvmArgs = agentArgs(server.port(), warm);
    cmd.jvmArgs.insert(cmd.jvmArgs.end(), {"-cp", p.jar});
    cmd.mainClass = p.mainClass;
    if (!run(cmd, "warm-up run")) return false;

    const std::string out = dir + "/exported";
    if (!run(tool(QUV_CACHE_TOOL,
                  {cache, "export", onlyConfiguration(cache), "--output", out, p.jar}),
             "quv-cache export")) {
        return false;
    }
    s->exportedJar = out + "/" + fs::path(p.jar).filename().string();
    s->index = out + "/quv-preinstrumented.idx";

    for (int c = 0; c < 2; ++c) {
        s->aot[c] = dir + "/agent-" + std::to_string(c) + ".aot";
        AgentOptions train = warm;
        train.bootClassPath = companions[c];
        train.extra = {"-Dagent-hook-start=vminit", "-Dagent-preinstrumented=" + s->index,
                       "-XX:AOTCacheOutput=" + s->aot[c], "-cp", s->exportedJar};
        cmd.jvmArgs = agentArgs(server.port(), train);
        if (!run(cmd, "training run with the agent")) return false;
    }
    s->plainAot = dir + "/plain.aot";
    cmd.jvmArgs = {"-XX:AOTCacheOutput=" + s->plainAot, "-cp", p.jar};
    return run(cmd, "training run without the agent");
}

// The wall time of one run in ms; -1 when it failed or the VM would not use
// its AOT cache.
double timed(const JavaCommand& cmd) {
    JavaResult r = runJava(cmd);
    if (r.exitStatus != 0 || r.timedOut || r.out.find("[error][aot") != std::string::npos ||
        r.err.find("[error][aot") != std::string::npos) {
        static bool told = false;
        if (!told) fprintf(stderr, "a timed run failed\n%s\n", r.describe().c_str());
        told = true;
        return -1;
    }
    return r.seconds * 1000;
}

void measure(const Jdk& jdk, const Program& p, const std::string& dir, int pairs,
             const std::string companions[2]) {
    BenchServer server({1, ConfigBlock().skipCore(1).end().bytes()});
    Setup s;
    if (!prepare(jdk, server, p, dir, companions, &s)) return;

    JavaCommand plain;
    plain.java = jdk.java();
    plain.jvmArgs = {"-XX:AOTCache=" + s.plainAot, "-cp", p.jar};
    plain.mainClass = p.mainClass;
    printf("%s (%zu classes instrumented), A / no agent + AOT cache:\n", p.label.c_str(),
           p.classes.size());
    printHeader("A ms", "B ms", "");
    for (int c = 0; c < 2; ++c) {
        AgentOptions o;
        o.cachePath = dir + "/cache";
        o.bootClassPath = companions[c];
        o.extra = {"-Dagent-hook-start=vminit", "-Dagent-preinstrumented=" + s.index,
                   "-XX:AOTCache=" + s.aot[c], "-cp", s.exportedJar};
        JavaCommand agent = plain;
        agent.jvmArgs = agentArgs(server.port(), o);
        const Paired r = runPaired(
            pairs, [&] { return timed(agent); }, [&] { return timed(plain); });
        const std::string label = std::string("vminit + index + AOT cache, ") + kCompanions[c];
        printPaired(label.c_str(), r);
        if (c == 0) printGoal(p.label + ", " + kCompanions[c], r, 1.10);
    }
    // Today's way, for reference: the hook on at load, no AOT cache.
    AgentOptions today;
    today.cachePath = dir + "/cache";
    today.bootClassPath = companions[0];
    today.extra = {"-cp", p.jar};
    JavaCommand agent = plain;
    agent.jvmArgs = agentArgs(server.port(), today);
    printPaired("onload, no AOT cache, silent receiver",
                runPaired(
                    pairs, [&] { return timed(agent); }, [&] { return timed(plain); }));
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? atoi(argv[1]) : 11;
    Jdk jdk;
    for (const Jdk& j : availableJdks()) {
        if (j.name != "jdk17") jdk = j;
    }
    if (jdk.name.empty()) {
        printf("no JDK 24 or later here: nothing to measure\n");
        return 0;
    }
    TempDir dir("quv-aot-bench");
    // The boot class path is part of what an AOT cache checks: jars, not directories.
    const std::string companions[2] = {dir.file("silent.jar"), QUV_COMPANION_JAR};
    if (!run(tool(jdk.javaHome + "/bin/jar",
                  {"--create", "--file", companions[0], "-C", QUV_JAVA_CLASSES "/aot-silent", "."}),
             "jar")) {
        return 1;
    }
    printf("JDK %s, %d pairs, medians of the pair ratios [min - max]\n", jdk.name.c_str(), pairs);
    Program hello, many;
    if (helloProgram(jdk, dir.file("hello"), &hello))
        measure(jdk, hello, dir.file("hello"), pairs, companions);
    if (manyProgram(jdk, dir.file("many"), 1000, &many))
        measure(jdk, many, dir.file("many"), pairs, companions);
    return 0;
}
