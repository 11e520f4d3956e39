// JDK 25's AOT cache with the agent, through the whole flow of docs/aot.md
// on a small program: warm the agent's cache, quv-cache export, train with
// agent-hook-start=vminit and the index (the assembly JVM stays idle), run
// with -XX:AOTCache. Skipped without a JDK 24 or later.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "jvm_helpers.h"

namespace {

using namespace std::chrono_literals;
using jvmtest::hasLine;
using jvmtest::requestCount;
using quvtest::AgentOptions;
using quvtest::ReplyPolicy;

const std::string kTool = QUV_BUILD_DIR "/quv-cache";
// The boot class path is part of what an AOT cache checks: a jar, as a
// directory there keeps the VM from making one.
const std::string kCompanionJar = QUV_BUILD_DIR "/quv-agent-companion.jar";
const std::vector<std::string> kAppClasses{"aotapp/Main", "aotapp/Greeter", "aotapp/Counter"};

size_t countOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

class AotFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& jdk : quvtest::availableJdks()) {
            if (jdk.name != "jdk17") jdk_ = jdk;
        }
        if (jdk_.name.empty()) GTEST_SKIP() << "no JDK 24 or later: no AOT cache";
        server_.setConfig(quvtest::ConfigBlock().skipCore(1).end().bytes());
        const auto v2 = [](const std::string& name) {
            return quvtest::loadClassFile(quvtest::fixtureClassFile("aot-app-v2", name));
        };
        server_.setPolicy("aotapp/Greeter", ReplyPolicy::replace(v2("aotapp/Greeter"), {101, 102}));
        server_.setPolicy("aotapp/Counter", ReplyPolicy::replace(v2("aotapp/Counter"), {201}));
    }

    // A program of the JDK (jar, java) run to its end.
    quvtest::JavaResult tool(const std::string& program, std::vector<std::string> args) {
        quvtest::JavaCommand cmd;
        cmd.java = program;
        cmd.args = std::move(args);
        quvtest::JavaResult r = quvtest::runJava(cmd);
        EXPECT_EQ(r.exitStatus, 0) << r.describe();
        return r;
    }

    AgentOptions agent(const std::vector<std::string>& extra) const {
        AgentOptions o;
        o.cachePath = dir_.file("cache");
        o.bootClassPath = kCompanionJar;
        o.extra = extra;
        return o;
    }

    // Runs java with the agent (or without: options null) and the arguments;
    // conns gets the connections it (and any JVM it started) made.
    jvmtest::JvmRun java(const AgentOptions* options, const std::vector<std::string>& args,
                         std::vector<quvtest::ConnectionRecord>* conns = nullptr) {
        quvtest::JavaCommand cmd;
        cmd.java = jdk_.java();
        if (options != nullptr) cmd.jvmArgs = quvtest::agentArgs(server_.port(), *options);
        cmd.jvmArgs.insert(cmd.jvmArgs.end(), args.begin(), args.end());
        cmd.timeoutSeconds = 120;
        const int before = server_.accepted();
        jvmtest::JvmRun r;
        r.result = quvtest::runJava(cmd);
        EXPECT_EQ(r.result.exitStatus, 0) << r.result.describe();
        EXPECT_TRUE(server_.waitForFinished(server_.accepted(), 10s));
        for (int i = before; i < server_.accepted(); ++i) {
            if (conns != nullptr) conns->push_back(server_.connection(i));
        }
        if (server_.accepted() > before) r.conn = server_.connection(before);
        return r;
    }

    std::string onlyConfiguration() const {
        for (const auto& e : std::filesystem::directory_iterator(dir_.file("cache"))) {
            if (e.is_directory()) return e.path().filename().string();
        }
        return "";
    }

    quvtest::Jdk jdk_;
    quvtest::TestServer server_;
    quvtest::TempDir dir_{"quv-aot"};
};

TEST_F(AotFlowTest, WarmExportTrainRun) {
    const std::string jar = dir_.file("app.jar");
    tool(jdk_.javaHome + "/bin/jar",
         {"--create", "--file", jar, "-C", quvtest::fixtureClassPath("aot-app"), "."});

    // 1. Warm the agent's cache: the hook on at load, as usual.
    const AgentOptions warm = agent({"-cp", jar, "aotapp.Main"});
    jvmtest::JvmRun w = java(&warm, {});
    EXPECT_TRUE(hasLine(w.result.out, "greeter instrumented")) << w.result.describe();
    for (const std::string& name : kAppClasses) EXPECT_EQ(requestCount(w.conn, name), 1u) << name;

    // 2. Export. Late was never loaded: it stays as it is, and is counted.
    const std::string out = dir_.file("exported");
    quvtest::JavaResult e =
        tool(kTool, {dir_.file("cache"), "export", onlyConfiguration(), "--output", out, jar});
    EXPECT_TRUE(hasLine(e.out, jar + " -> " + out +
                                   "/app.jar: 4 classes, 2 instrumented, 1 "
                                   "unchanged, 1 not in the cache"))
        << e.out;
    const std::string exported = out + "/app.jar", index = out + "/quv-preinstrumented.idx";
    // The instrumented class in the jar is the cache's .class.
    tool(jdk_.javaHome + "/bin/jar", {"--extract", "--file", exported, "--dir", dir_.file("x")});
    std::ifstream md5s(index);
    std::string line, greeterMd5;
    while (std::getline(md5s, line)) {
        if (line.size() > 33 && line.substr(line.rfind(' ') + 1) == "aotapp/Greeter")
            greeterMd5 = line.substr(0, 32);
    }
    EXPECT_EQ(jvmtest::md5OfFile(dir_.file("x/aotapp/Greeter.class")), greeterMd5);
    EXPECT_EQ(quvtest::loadClassFile(dir_.file("x/aotapp/Greeter.class")),
              quvtest::loadClassFile(quvtest::fixtureClassFile("aot-app-v2", "aotapp/Greeter")));

    // 3. Train on the exported class path. The assembly JVM that
    // -XX:AOTCacheOutput starts makes no connection and prints none of the
    // agent's lines.
    const std::string aot = dir_.file("app.aot");
    const std::vector<std::string> vminit{"-Dagent-hook-start=vminit",
                                          "-Dagent-preinstrumented=" + index, "-cp", exported};
    AgentOptions train = agent(vminit);
    train.extra.insert(train.extra.end(), {"-XX:AOTCacheOutput=" + aot, "aotapp.Main"});
    std::vector<quvtest::ConnectionRecord> conns;
    jvmtest::JvmRun t = java(&train, {}, &conns);
    EXPECT_EQ(conns.size(), 1u);
    EXPECT_TRUE(hasLine(t.result.out, "greeter instrumented")) << t.result.describe();
    EXPECT_TRUE(hasLine(t.result.out, "counter instrumented")) << t.result.describe();
    EXPECT_EQ(countOf(t.result.out, "Loading BCI agent - v2.3"), 1u) << t.result.describe();
    EXPECT_NE(t.result.out.find("AOTCache creation is complete"), std::string::npos)
        << t.result.describe();
    for (const std::string& name : kAppClasses) EXPECT_EQ(requestCount(t.conn, name), 0u) << name;
    EXPECT_EQ(countOf(t.result.out + t.result.err, "[error][aot"), 0u) << t.result.describe();

    // 4. Run with the AOT cache: the program's classes come from it, loaded
    // before VMInit, their ids registered there, once each.
    AgentOptions run = agent(vminit);
    run.verbose = "1";
    run.extra.insert(run.extra.end(),
                     {"-XX:AOTCache=" + aot, "-Xlog:class+load", "aotapp.Main", "late"});
    jvmtest::JvmRun r = java(&run, {});
    for (const char* cls : {"aotapp.Main", "aotapp.Greeter", "aotapp.Counter"}) {
        EXPECT_NE(r.result.out.find(std::string("] ") + cls + " source: shared objects file"),
                  std::string::npos)
            << cls << r.result.describe();
    }
    EXPECT_EQ(countOf(r.result.out + r.result.err, "[error][aot"), 0u) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "greeter instrumented")) << r.result.describe();
    EXPECT_TRUE(hasLine(r.result.out, "counter instrumented")) << r.result.describe();
    EXPECT_NE(r.result.out.find(" 3 of them preinstrumented"), std::string::npos)
        << r.result.describe();
    EXPECT_EQ(jvmtest::tracedIds(r.result.out), (std::multiset<int>{101, 102, 201}))
        << r.result.describe();
    for (const std::string& name : kAppClasses) EXPECT_EQ(requestCount(r.conn, name), 0u) << name;
    // Late was not in the training: the hook sends it.
    EXPECT_EQ(requestCount(r.conn, "aotapp/Late"), 1u);
    EXPECT_TRUE(hasLine(r.result.out, "late plain"));

    // The index with the hook on at load, without an AOT cache: the same.
    AgentOptions onload =
        agent({"-Dagent-preinstrumented=" + index, "-cp", exported, "aotapp.Main"});
    jvmtest::JvmRun l = java(&onload, {});
    for (const std::string& name : kAppClasses) EXPECT_EQ(requestCount(l.conn, name), 0u) << name;
    EXPECT_TRUE(hasLine(l.result.out, "counter instrumented")) << l.result.describe();
    EXPECT_EQ(jvmtest::tracedIds(l.result.out), (std::multiset<int>{101, 102, 201}))
        << l.result.describe();

    // The jar changed after the export (no AOT cache: Temurin 25 takes a
    // cache trained on a jar that changed since, and serves the old classes):
    // the unchanged exported classes still are not sent, the changed one is,
    // and every id still arrives once.
    tool(jdk_.javaHome + "/bin/jar",
         {"--update", "--file", exported, "-C", quvtest::fixtureClassPath("aot-app-changed"),
          "aotapp/Counter.class"});
    AgentOptions changed = agent(vminit);
    changed.extra.push_back("aotapp.Main");
    jvmtest::JvmRun c = java(&changed, {});
    EXPECT_EQ(requestCount(c.conn, "aotapp/Counter"), 1u) << c.result.describe();
    EXPECT_EQ(requestCount(c.conn, "aotapp/Greeter"), 0u);
    EXPECT_EQ(requestCount(c.conn, "aotapp/Main"), 0u);
    EXPECT_TRUE(hasLine(c.result.out, "counter instrumented")) << c.result.describe();
    EXPECT_EQ(jvmtest::tracedIds(c.result.out), (std::multiset<int>{101, 102, 201}))
        << c.result.describe();

    // An index of another configuration: one warning, at start.
    std::ifstream in(index);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string prefix = onlyConfiguration();
    text.replace(text.find(prefix), prefix.size(), std::string(32, '0'));
    std::ofstream(dir_.file("other.idx")) << text;
    AgentOptions other =
        agent({"-Dagent-hook-start=vminit", "-Dagent-preinstrumented=" + dir_.file("other.idx"),
               "-cp", jar, "aotapp.Main"});
    jvmtest::JvmRun o = java(&other, {});
    EXPECT_EQ(
        countOf(o.result.out, "quv-agent: the preinstrumented index " + dir_.file("other.idx") +
                                  " was exported under "
                                  "configuration " +
                                  std::string(32, '0') + ", but the server's is " + prefix),
        1u)
        << o.result.describe();
}

// vminit needs the server to skip core classes; a value the agent does not know.
TEST_F(AotFlowTest, HookStartThatCannotBeHad) {
    server_.setConfig(quvtest::ConfigBlock().end().bytes());  // core classes sent
    const std::string classes = quvtest::fixtureClassPath("aot-app");
    // An AOT cache asked for: the warning does not name vminit again.
    const std::string aot = "-XX:AOTCache=" + dir_.file("missing.aot");
    AgentOptions core = agent({"-Dagent-hook-start=vminit", aot, "-cp", classes, "aotapp.Main"});
    jvmtest::JvmRun r = java(&core, {});
    EXPECT_TRUE(jvmtest::linesInOrder(
        r.result.out,
        {"quv-agent: agent-hook-start=vminit needs the server's skip-core configuration (the "
         "JDK's own classes are to be sent from the first one); using onload.",
         "quv-agent: " + aot +
             " is given, but the VM cannot use an AOT cache while the agent's class file load "
             "hook is on (nor the default CDS archive): start-up is slower."}))
        << r.result.describe();
    EXPECT_EQ(requestCount(r.conn, "java/lang/Object"), 1u);  // the hook was on from the start
    EXPECT_TRUE(hasLine(r.result.out, "greeter instrumented"));

    AgentOptions bad = agent({"-Dagent-hook-start=later", "-cp", classes, "aotapp.Main"});
    bad.cachePath.reset();  // the run before stored every answer
    r = java(&bad, {});
    EXPECT_TRUE(hasLine(r.result.out,
                        "quv-agent: agent-hook-start=later is not onload or vminit; using onload."))
        << r.result.describe();
    EXPECT_EQ(requestCount(r.conn, "aotapp/Greeter"), 1u);
}

// The hook on at load: an AOT cache with AOT-linked classes is refused by
// the VM in lines of its own, unasked, and the agent names vminit; one
// trained with -XX:-AOTClassLinking (under the agent) is used, and the agent
// says nothing.
TEST_F(AotFlowTest, HookOnAtLoadWithAnAotCache) {
    const std::string jar = dir_.file("app.jar");
    tool(jdk_.javaHome + "/bin/jar",
         {"--create", "--file", jar, "-C", quvtest::fixtureClassPath("aot-app"), "."});
    const std::string warning = "agent-hook-start=vminit keeps it (docs/aot.md).";
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "AOT-linked classes" : "-XX:-AOTClassLinking");
        const std::string aot = dir_.file(linked ? "linked.aot" : "unlinked.aot");
        AgentOptions train = agent({"-XX:AOTCacheOutput=" + aot, "-cp", jar, "aotapp.Main"});
        if (!linked) train.extra.insert(train.extra.begin(), "-XX:-AOTClassLinking");
        // Trained under the agent, or (as users do) without it.
        jvmtest::JvmRun t =
            java(linked ? nullptr : &train, linked ? train.extra : std::vector<std::string>{});
        EXPECT_EQ(countOf(t.result.out, warning), 0u) << t.result.describe();
        AgentOptions run =
            agent({"-XX:AOTCache=" + aot, "-Xlog:class+load", "-cp", jar, "aotapp.Main"});
        jvmtest::JvmRun r = java(&run, {});
        const std::string all = r.result.out + r.result.err;
        EXPECT_EQ(countOf(all,
                          "AOT cache has aot-linked classes. It cannot be used "
                          "when JVMTI ClassFileLoadHook is in use."),
                  linked ? 1u : 0u)
            << r.result.describe();
        EXPECT_EQ(countOf(r.result.out, warning), linked ? 1u : 0u) << r.result.describe();
        EXPECT_EQ(countOf(r.result.out, "aotapp.Main source: shared objects file"),
                  linked ? 0u : 1u)
            << r.result.describe();
        EXPECT_TRUE(hasLine(r.result.out, "greeter instrumented")) << r.result.describe();
    }
}

}  // namespace
