// What quv-server prints: its log, which an output nobody reads must never
// hold up, and the java options for the user's shell and install layout.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "java_options.h"
#include "log_queue.h"

namespace {

using quvserver::Shell;

// Everything that can be read from the descriptor until its writers close it.
std::string readAll(int fd) {
    std::string text;
    char buf[65536];
    for (ssize_t k; (k = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(k));
    return text;
}

TEST(QuvServerLog, AnOutputNobodyReadsDropsLinesInsteadOfHoldingUpTheirWriters) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::FILE* out = ::fdopen(p[1], "w");
    ASSERT_NE(out, nullptr);
    // The writer thread never ends: the queue outlives the test.
    auto* log = new quvserver::LogQueue(out, 64 * 1024);
    std::string why;
    ASSERT_TRUE(log->start(&why)) << why;
    const int kLines = 20000;  // far more than the pipe and the queue hold
    auto logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) log->put("line " + std::to_string(i));
    });
    const bool finished = logging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "putting a line waited for the output";
    EXPECT_FALSE(log->drain(std::chrono::milliseconds(100)));  // the pipe is full
    const uint64_t dropped = log->dropped();
    EXPECT_GT(dropped, 0u);

    // Once the output is read, what was kept comes in order, each batch with
    // a count of the lines dropped before it; the counts add up to all of them.
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    const std::string head = "quv-server: ";
    const std::string tail = " dropped: standard output was not read fast enough";
    std::string text;
    int last = -1, kept = 0;
    uint64_t told = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (static_cast<uint64_t>(kept) + told < static_cast<uint64_t>(kLines) &&
           std::chrono::steady_clock::now() < deadline) {
        std::string more = readAll(p[0]);
        if (more.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        text += more;
        size_t end = 0;
        while ((end = text.find('\n')) != std::string::npos) {
            const std::string line = text.substr(0, end);
            text.erase(0, end + 1);
            if (line.rfind("line ", 0) == 0) {
                const int n = std::stoi(line.substr(5));
                EXPECT_GT(n, last);
                last = n;
                ++kept;
                continue;
            }
            ASSERT_EQ(line.rfind(head, 0), 0u) << line;
            size_t digits = 0;
            const uint64_t count = std::stoull(line.substr(head.size()), &digits);
            EXPECT_EQ(line.substr(head.size() + digits),
                      std::string(count == 1 ? " log line" : " log lines") + tail)
                << line;
            told += count;
        }
    }
    logging.wait();
    EXPECT_EQ(static_cast<uint64_t>(kept) + dropped, static_cast<uint64_t>(kLines));
    EXPECT_EQ(told, dropped) << "every dropped line counted once";
    EXPECT_EQ(text, "");
    EXPECT_TRUE(log->drain(std::chrono::seconds(5)));
    ::close(p[0]);
}

// Without a companion path the line has no -Xbootclasspath/a: (the agent
// appends the jar beside it); with one (QUV_COMPANION_DIR) it has.
TEST(QuvServerJavaOptions, QuotedForTheShellWithTheLayoutsPaths) {
    struct Case {
        const char* label;
        Shell shell;
        const char* programDir;
        const char* agentFile;
        bool installed;
        bool companion;
        const char* expected;
    };
    const Case cases[] = {
        {"Linux build tree", Shell::Posix, "/src/build", "libquv-agent.so", false, false,
         "-agentpath:/src/build/libquv-agent.so -Dcollector-host=127.0.0.1 "
         "-Dcollector-port=4711"},
        {"Linux build tree, companion given", Shell::Posix, "/src/build", "libquv-agent.so", false,
         true,
         "-agentpath:/src/build/libquv-agent.so -Dcollector-host=127.0.0.1 "
         "-Dcollector-port=4711 -Xbootclasspath/a:/src/build/java/companion"},
        {"Linux install with a space", Shell::Posix, "/opt/my quv/bin", "libquv-agent.so", true,
         true,
         "-agentpath:'/opt/my quv/lib/libquv-agent.so' -Dcollector-host=127.0.0.1 "
         "-Dcollector-port=4711 -Xbootclasspath/a:'/opt/my quv/lib/quv-agent-companion.jar'"},
        {"Windows install, plain", Shell::Cmd, "C:\\quv\\bin", "quv-agent.dll", true, false,
         "-agentpath:C:\\quv\\bin\\quv-agent.dll -Dcollector-host=127.0.0.1 "
         "-Dcollector-port=4711"},
        {"Windows install under Program Files", Shell::Cmd, "C:\\Program Files\\quv\\bin\\",
         "quv-agent.dll", true, true,
         "\"-agentpath:C:\\Program Files\\quv\\bin\\quv-agent.dll\" -Dcollector-host=127.0.0.1 "
         "-Dcollector-port=4711 "
         "\"-Xbootclasspath/a:C:\\Program Files\\quv\\lib\\quv-agent-companion.jar\""},
        {"Windows at a drive's top", Shell::Cmd, "D:\\bin", "quv-agent.dll", true, true,
         "-agentpath:D:\\bin\\quv-agent.dll -Dcollector-host=127.0.0.1 -Dcollector-port=4711 "
         "-Xbootclasspath/a:D:\\lib\\quv-agent-companion.jar"},
        {"Windows build tree", Shell::Cmd, "Z:\\src\\build", "quv-agent.dll", false, true,
         "-agentpath:Z:\\src\\build\\quv-agent.dll -Dcollector-host=127.0.0.1 "
         "-Dcollector-port=4711 -Xbootclasspath/a:Z:\\src\\build\\java\\companion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const quvserver::Layout l =
            c.installed ? quvserver::installedLayout(c.programDir, c.agentFile, c.shell)
                        : quvserver::buildLayout(c.programDir, c.agentFile, c.shell);
        EXPECT_EQ(quvserver::javaOptions(l.agent, "127.0.0.1", 4711, c.companion ? l.companion : "",
                                         c.shell),
                  c.expected);
    }
}

TEST(QuvServerJavaOptions, WordsReadBackAsTheyWere) {
    const std::pair<std::string, std::string> cmd[] = {
        {"plain", "plain"},
        {"a b", "\"a b\""},
        {"C:\\a b\\", "\"C:\\a b\\\\\""},  // a backslash before the closing quote is doubled
        {"x&y", "\"x&y\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"", "\"\""},
    };
    for (const auto& [word, quoted] : cmd)
        EXPECT_EQ(quvserver::shellWord(word, Shell::Cmd), quoted);
    const std::pair<std::string, std::string> sh[] = {
        {"/a/b", "/a/b"}, {"a b", "'a b'"}, {"it's", "'it'\\''s'"}, {"", "''"}};
    for (const auto& [word, quoted] : sh)
        EXPECT_EQ(quvserver::shellWord(word, Shell::Posix), quoted);
}

}  // namespace
