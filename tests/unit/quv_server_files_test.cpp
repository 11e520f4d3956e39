// quv-server's command line and its class files: the directory it answers
// from (--classes) and the one it records into (--record).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "class_files.h"
#include "java_runner.h"
#include "options.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using quvserver::Bytes;

// Creates missing parent directories first, since an ofstream cannot open a file in a directory
// that does not exist. Binary mode keeps bytes and line ends as given, and the temporary stream
// closes at the end of the statement, so the file is complete on return.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Paths are relative to dir, and directories are left out. Iteration order is unspecified, so the
// result is sorted to let tests compare it with a fixed list.
std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(QuvServerOptions, ParsesEveryOption) {
    auto r = quvserver::parseOptions({"--port",
                                      "0",
                                      "--bind",
                                      "0.0.0.0",
                                      "--host-id",
                                      "-3",
                                      "--host-bits",
                                      "12",
                                      "--skip-core",
                                      "--capture-exceptions",
                                      "--working-set",
                                      "ws",
                                      "--db-id",
                                      "",
                                      "--classes",
                                      "in",
                                      "--record",
                                      "out",
                                      "--max-connections",
                                      "7",
                                      "--max-per-peer",
                                      "3",
                                      "--max-buffered",
                                      "64M",
                                      "-v"});
    ASSERT_EQ(r.error, "");
    const auto& o = r.options;
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.bind, "0.0.0.0");
    EXPECT_EQ(o.hostId, -3);
    EXPECT_EQ(o.hostBits, 12);
    EXPECT_TRUE(o.skipCore && o.captureExceptions && o.verbose);
    EXPECT_EQ(o.workingSet, "ws");
    EXPECT_EQ(o.dbId, "");
    EXPECT_EQ(o.classesDir, "in");
    EXPECT_EQ(o.recordDir, "out");
    EXPECT_EQ(o.maxConnections, 7u);
    EXPECT_EQ(o.maxPerPeer, 3u);
    EXPECT_EQ(o.maxBuffered, size_t(64) << 20);

    auto d = quvserver::parseOptions({});
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.options.port, 4711);
    EXPECT_EQ(d.options.bind, "127.0.0.1");
    EXPECT_FALSE(d.options.hostBits || d.options.workingSet || d.options.dbId);
    EXPECT_EQ(d.options.maxConnections, 4096u);
    EXPECT_EQ(d.options.maxPerPeer, 1024u);
    EXPECT_EQ(d.options.maxBuffered, size_t(256) << 20);
    for (const auto& [text, bytes] : {std::pair<const char*, size_t>{"1G", size_t(1) << 30},
                                      {"2048k", size_t(2) << 20},
                                      {"1048576", size_t(1) << 20}}) {
        EXPECT_EQ(quvserver::parseOptions({"--max-buffered", text}).options.maxBuffered, bytes);
    }
    EXPECT_TRUE(quvserver::parseOptions({"--help"}).options.help);
    EXPECT_TRUE(quvserver::parseOptions({"--version"}).options.version);
}

TEST(QuvServerOptions, RejectsBadValuesWithTheOptionNamed) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "12ab"},
        {"--port"},
        {"--host-id", "2147483648"},
        {"--host-bits", "256"},
        {"--host-bits", "32"},  // more than an object id can hold beside the host id
        {"--host-bits", "63"},
        {"--host-bits", ""},
        {"--max-per-peer", "0"},
        {"--max-buffered", "1023K"},
        {"--max-buffered", "12X"},
        {"--max-buffered", "M"},
        {"--classes"},
        {"--record"},
        {"--working-set", std::string(65536, 'w')},
        {"--max-connections", "0"},
        {"--frobnicate"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1].substr(0, 20) : ""));
        auto r = quvserver::parseOptions(args);
        EXPECT_NE(r.error.find(args[0]), std::string::npos) << r.error;
    }
}

TEST(QuvServerFiles, NamesThatWouldLeaveTheDirectoryAreRefused) {
    // Dots count only when they make up a whole path segment: "..x/y.." passes, "a/./b" does not.
    // The name with a NUL is built with its length of 3, or the literal would end at the NUL and
    // become the acceptable name "a".
    const std::pair<std::string, bool> cases[] = {
        {"demo/Greeter", true},
        {"Top", true},
        {"a/b$c", true},
        {"..x/y..", true},
        {"", false},
        {"/etc/passwd", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/./b", false},
        {"a//b", false},
        {"a/", false},
        {".", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [name, ok] : cases) {
        EXPECT_EQ(quvserver::staysInside(name), ok) << "\"" << name << "\"";
    }
}

TEST(QuvServerFiles, IdsFilesHoldOneIntegerALine) {
    // One input covers a CRLF line end, a blank line, spaces around a number, a last line without
    // a newline and both limits of int32_t.
    EXPECT_EQ(quvserver::parseIds("1\n-2\r\n\n  2147483647 \n-2147483648"),
              (std::vector<int32_t>{1, -2, 2147483647, INT32_MIN}));
    EXPECT_TRUE(quvserver::parseIds("").empty());
    // In turn: text after a good line, one more than the largest int32_t, two numbers on a line,
    // and hexadecimal.
    for (const char* bad : {"1\nx\n", "2147483648\n", "1 2\n", "0x10\n"}) {
        EXPECT_THROW(quvserver::parseIds(bad), std::runtime_error) << bad;
    }
    try {
        quvserver::parseIds("1\n\nten\n");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
    }
}

TEST(QuvServerFiles, FindsTheClassAndItsIdsOrNothing) {
    quvtest::TempDir dir("quv-classes");
    writeFile(dir.file("demo/Greeter.class"), "\xCA\xFE\xBA\xBE v2");
    writeFile(dir.file("demo/Greeter.ids"), "101\n102\n");
    writeFile(dir.file("demo/NoIds.class"), "\xCA\xFE");
    writeFile(dir.file("demo/Empty.class"), "");
    writeFile(dir.file("demo/BadIds.class"), "\xCA\xFE");
    writeFile(dir.file("demo/BadIds.ids"), "1\nnope\n");
    // A directory that has the name of a class file: the path exists but is no file to answer
    // from.
    fs::create_directories(dir.file("demo/Dir.class"));

    auto g = quvserver::findClass(dir.path(), "demo/Greeter");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->path, dir.file("demo/Greeter.class"));
    EXPECT_EQ(std::string(g->classBytes.begin(), g->classBytes.end()), "\xCA\xFE\xBA\xBE v2");
    EXPECT_EQ(g->ids, (std::vector<int32_t>{101, 102}));

    auto n = quvserver::findClass(dir.path(), "demo/NoIds");
    // A class without an ids file is still found, with an empty list. A missing ids file is no
    // error, while an unreadable number in one is, as BadIds shows further down.
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->ids.empty());

    EXPECT_FALSE(quvserver::findClass(dir.path(), "demo/Missing"));
    EXPECT_FALSE(quvserver::findClass(dir.path(), "demo/Dir"));
    // An empty answer would read as "unchanged" followed by stray bytes.
    EXPECT_THROW(quvserver::findClass(dir.path(), "demo/Empty"), std::runtime_error);
    EXPECT_THROW(quvserver::findClass(dir.path(), "demo/BadIds"), std::runtime_error);
    // The file really exists, so the exception comes from refusing the name; a file merely missing
    // gives an empty result instead. It lies outside the temporary directory and is therefore
    // removed by name.
    writeFile(dir.file("../outside.class"), "\xCA\xFE");
    EXPECT_THROW(quvserver::findClass(dir.path(), "../outside"), std::runtime_error);
    fs::remove(dir.file("../outside.class"));
}

TEST(QuvServerFiles, RecordsUnderTheDirectoryOnly) {
    quvtest::TempDir parent("quv-record");
    // The test never creates this directory itself; recording has to.
    const std::string dir = parent.file("rec");
    // Holds a zero byte, so a writer that stopped at a NUL would lose the tail.
    const Bytes bytes = {0xCA, 0xFE, 0xBA, 0xBE, 0, 1, 2};
    EXPECT_EQ(quvserver::recordClass(dir, "a/b/C$1", bytes), dir + "/a/b/C$1.class");
    quvserver::recordClass(dir, "a/b/C$1", Bytes{1});  // a later load replaces it
    quvserver::recordClass(dir, "Top", bytes);
    for (const char* bad : {"../escape", "/tmp/abs", "a/./b", "a\\b", ""}) {
        EXPECT_THROW(quvserver::recordClass(dir, bad, bytes), std::runtime_error) << bad;
    }
    // Lists from the parent, not from rec, so that a class written through "../escape" would show
    // up here.
    EXPECT_EQ(filesUnder(parent.path()),
              (std::vector<std::string>{"rec/Top.class", "rec/a/b/C$1.class"}));
    EXPECT_EQ(quvtest::loadClassFile(dir + "/Top.class"), bytes);
    // The replacement is shorter than the 7 bytes recorded first, so this also shows that nothing
    // of the old content remains behind it.
    EXPECT_EQ(quvtest::loadClassFile(dir + "/a/b/C$1.class"), Bytes{1});
}

std::string overlapOf(const std::string& classes, const std::string& record) {
    return quvserver::overlap(classes, quvserver::loadTree(classes).directories, record);
}

TEST(QuvServerFiles, DirectoriesThatOverlapAreNamed) {
    quvtest::TempDir t("quv-overlap");
    fs::create_directories(t.file("b/inner/deeper/new"));
    fs::create_directories(t.file("bb"));
    fs::create_directory_symlink(t.file("b/inner"), t.file("alias"));
    EXPECT_NE(overlapOf(t.file("b/inner"), t.file("b")).find("lies inside --record"),
              std::string::npos);
    EXPECT_NE(overlapOf(t.file("b"), t.file("b/inner")).find("lies inside --classes"),
              std::string::npos);
    EXPECT_NE(overlapOf(t.file("b"), t.file("b/inner/deeper/new")).find("lies inside --classes"),
              std::string::npos);
    EXPECT_NE(overlapOf(t.file("b"), t.file("alias")), "");  // through a link
    EXPECT_NE(overlapOf(t.file("b/inner"), t.file("b/inner/..")), "");
    EXPECT_NE(overlapOf(t.file("b"), t.file("b/.")).find("the same directory"), std::string::npos);
    EXPECT_EQ(overlapOf(t.file("b"), t.file("bb")), "");  // a name prefix only
}

TEST(QuvServerFiles, RecordingRefusesNamesThatMakeStrangeTreesAndTheClassesDirectories) {
    quvtest::TempDir t("quv-record-names");
    const std::string dir = t.file("rec");
    const Bytes bytes = {0xCA, 0xFE};
    std::string deep;
    for (size_t i = 0; i < quvserver::kMaxRecordDepth; ++i) deep += "d/";
    const std::pair<std::string, const char*> refused[] = {
        {"a/\x01\x1b[2J/C", "control characters"},
        {std::string("a\0b/C", 5), "would leave"},
        {"a/B\x7f", "control characters"},
        {deep + "C", "levels"},
    };
    for (const auto& [name, why] : refused) {
        try {
            quvserver::recordClass(dir, name, bytes);
            ADD_FAILURE() << "recorded " << name.size() << " bytes of name";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(why), std::string::npos) << text;
            EXPECT_EQ(text.find_first_of(std::string("\x01\x1b\x7f", 3)), std::string::npos);
        }
    }
    EXPECT_FALSE(fs::exists(dir + "/a"));
    EXPECT_FALSE(fs::exists(dir + "/d"));
    const std::string ok = deep.substr(2) + "C";  // the most levels allowed
    EXPECT_NO_THROW(quvserver::recordClass(dir, ok, bytes));

    // A directory of the classes tree on the way, under any name, is not written into.
    fs::create_directories(t.file("classes/pkg"));
    fs::create_directory_symlink(t.file("classes"), dir + "/linked");
    const quvserver::DirIds classesDirs = quvserver::loadTree(t.file("classes")).directories;
    EXPECT_THROW(quvserver::recordClass(t.file("classes"), "pkg/X", bytes, classesDirs),
                 std::runtime_error);
    EXPECT_NO_THROW(quvserver::recordClass(dir, "other/X", bytes, classesDirs));
    EXPECT_FALSE(fs::exists(t.file("classes/pkg/X.class")));
}

TEST(QuvServerFiles, TheClassTreeIsReadOnceWithADigestOfWhatItServes) {
    quvtest::TempDir t("quv-digest");
    fs::create_directories(t.file("a"));
    std::ofstream(t.file("a/B.class")) << "one";
    quvserver::ClassTree tree = quvserver::loadTree(t.path());
    const std::string first = tree.digest;
    EXPECT_EQ(first.size(), 32u);
    ASSERT_EQ(tree.classes.count("a/B"), 1u);
    EXPECT_EQ(tree.classes["a/B"].classBytes, (Bytes{'o', 'n', 'e'}));
    EXPECT_EQ(tree.directories.size(), 2u);  // the root and a
    // What the snapshot holds stays as read, whatever the directory does.
    std::ofstream(t.file("a/B.class")) << "two";
    EXPECT_EQ(tree.classes["a/B"].classBytes, (Bytes{'o', 'n', 'e'}));
    std::ofstream(t.file("a/B.class")) << "one";

    struct Change {
        const char* label;
        std::function<void()> apply;
        bool digestChanges;
    };
    const Change changes[] = {
        {"a file that is not an answer", [&] { std::ofstream(t.file("a/README")) << "x"; }, false},
        {"ids without a class", [&] { std::ofstream(t.file("a/None.ids")) << "1\n"; }, false},
        {"a link to a class", [&] { fs::create_symlink(t.file("a/B.class"), t.file("L.class")); },
         false},
        {"ids for the class", [&] { std::ofstream(t.file("a/B.ids")) << "1\n"; }, true},
        {"new class bytes", [&] { std::ofstream(t.file("a/B.class")) << "two"; }, true},
        {"the same bytes under another name",
         [&] { fs::rename(t.file("a/B.class"), t.file("a/C.class")); }, true},
    };
    std::string before = first;
    for (const auto& c : changes) {
        SCOPED_TRACE(c.label);
        c.apply();
        const std::string now = quvserver::loadTree(t.path()).digest;
        EXPECT_EQ(now != before, c.digestChanges);
        before = now;
    }
    // A file that cannot be served is skipped, with its reason.
    std::ofstream(t.file("a/Bad.class")) << "x";
    std::ofstream(t.file("a/Bad.ids")) << "nope\n";
    tree = quvserver::loadTree(t.path());
    EXPECT_EQ(tree.classes.count("a/Bad"), 0u);
    ASSERT_EQ(tree.skipped.size(), 1u);
    EXPECT_NE(tree.skipped[0].find("Bad.ids"), std::string::npos) << tree.skipped[0];
}

}  // namespace
