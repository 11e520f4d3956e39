// quv-server's command line and its class files: the directory it answers
// from (--classes) and the one it records into (--record).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
                                      "-v"});
    // ASSERT rather than EXPECT: after a parse error the options below would mean nothing.
    ASSERT_EQ(r.error, "");
    const auto& o = r.options;
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.bind, "0.0.0.0");
    EXPECT_EQ(o.hostId, -3);
    EXPECT_EQ(o.hostBits, 12);
    EXPECT_TRUE(o.skipCore && o.captureExceptions && o.verbose);
    EXPECT_EQ(o.workingSet, "ws");
    // An empty value still counts as given. Without the option, dbId tests false, as the defaults
    // below check.
    EXPECT_EQ(o.dbId, "");
    EXPECT_EQ(o.classesDir, "in");
    EXPECT_EQ(o.recordDir, "out");
    EXPECT_EQ(o.maxConnections, 7u);

    auto d = quvserver::parseOptions({});
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.options.port, 4711);
    EXPECT_EQ(d.options.bind, "127.0.0.1");
    EXPECT_FALSE(d.options.hostBits || d.options.workingSet || d.options.dbId);
    EXPECT_EQ(d.options.maxConnections, 1024u);
    EXPECT_TRUE(quvserver::parseOptions({"--help"}).options.help);
    EXPECT_TRUE(quvserver::parseOptions({"--version"}).options.version);
}

TEST(QuvServerOptions, RejectsBadValuesWithTheOptionNamed) {
    // Each entry is a whole command line that starts with the option at fault. Several sit just
    // past a limit: port 65536 where 65535 fits in 16 bits, host id 2147483648 where an int32_t
    // ends at 2147483647. The entries with a lone option lack its value.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "65536"},
        {"--port", "-1"},
        {"--port", "12ab"},
        {"--port"},
        {"--host-id", "2147483648"},
        {"--host-bits", "256"},
        {"--host-bits", ""},
        {"--classes"},
        {"--record"},
        {"--working-set", std::string(65536, 'w')},
        {"--max-connections", "0"},
        {"--frobnicate"},
    };
    for (const auto& args : cases) {
        // Cuts the value to 20 characters, so that the working set of 65536 characters does not
        // flood a failure message.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1].substr(0, 20) : ""));
        auto r = quvserver::parseOptions(args);
        // Also fails when parsing wrongly succeeds, because an empty error text cannot contain the
        // option name.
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

// The first argument is the --classes directory and the second the --record one. The result is a
// message saying which lies inside the other, or an empty string when they are apart.
TEST(QuvServerFiles, DirectoriesThatOverlapAreNamed) {
    quvtest::TempDir t("quv-overlap");
    fs::create_directories(t.file("b/inner"));
    fs::create_directories(t.file("bb"));
    fs::create_directory_symlink(t.file("b/inner"), t.file("alias"));
    EXPECT_NE(quvserver::overlap(t.file("b/inner"), t.file("b")).find("lies inside --record"),
              std::string::npos);
    EXPECT_NE(quvserver::overlap(t.file("b"), t.file("b/inner")).find("lies inside --classes"),
              std::string::npos);
    EXPECT_NE(quvserver::overlap(t.file("b"), t.file("alias")), "");  // through a link
    // "b/inner/.." is b itself, so the paths have to be resolved before they are compared.
    EXPECT_NE(quvserver::overlap(t.file("b/inner"), t.file("b/inner/..")), "");
    EXPECT_EQ(quvserver::overlap(t.file("b"), t.file("bb")), "");  // a name prefix only
}

TEST(QuvServerFiles, TreeDigestFollowsClassAndIdsFilesOnly) {
    quvtest::TempDir t("quv-digest");
    fs::create_directories(t.file("a"));
    std::ofstream(t.file("a/B.class")) << "one";
    const std::string first = quvserver::treeDigest(t.path());
    // The digest is text of a fixed 32 characters.
    EXPECT_EQ(first.size(), 32u);
    std::ofstream(t.file("a/README")) << "not an answer";
    EXPECT_EQ(quvserver::treeDigest(t.path()), first);
    std::ofstream(t.file("a/B.ids")) << "1\n";
    const std::string withIds = quvserver::treeDigest(t.path());
    EXPECT_NE(withIds, first);
    // "two" is as long as "one", so a digest built on names and sizes alone would miss this
    // change.
    std::ofstream(t.file("a/B.class")) << "two";
    EXPECT_NE(quvserver::treeDigest(t.path()), withIds);
    std::ofstream(t.file("a/B.class")) << "one";
    // Restoring the content restores the digest although the file was written later, so write
    // times play no part.
    EXPECT_EQ(quvserver::treeDigest(t.path()), withIds);
    // The same bytes under another name answer another class.
    fs::rename(t.file("a/B.class"), t.file("a/C.class"));
    EXPECT_NE(quvserver::treeDigest(t.path()), withIds);
}

}  // namespace
