// quv-cache's logic on scratch caches built in a temporary directory: what a
// scan finds, the reports, what verify finds and fixes, what prune and clear
// remove (whole entries, least recently used first, never a file that
// changed since the scan or a store still in progress), and the command line.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "cache/cache_rules.h"
#include "cache/description.h"
#include "cache_commands.h"
#include "cache_options.h"
#include "cache_scan.h"
#include "class_check.h"
#include "file_stat.h"

namespace {

namespace fs = boost::filesystem;
using namespace quvcache;

// In seconds. File times are in nanoseconds, so a number of days is multiplied by NANOS_PER_SECOND
// as well.
constexpr int64_t DAY = 86400;
const std::string CONFIG_A = "efff3fbfd661dbfbf88c725e82a10c2c";  // "undefined/undefined"
// Sorts before CONFIG_A, so when a scan finds both, this one is configurations[0] and CONFIG_A is
// configurations[1]. Several tests index by that order.
const std::string CONFIG_B = "0123456789abcdef0123456789abcdef";
// Well-formed MD5 texts that are not computed from the bytes stored under them. The tests use them
// as the last part of an entry's name, where their form is what counts.
const std::string MD5_1 = "11111111111111111111111111111111";
const std::string MD5_2 = "22222222222222222222222222222222";

// High byte first, as class files store their two-byte numbers. The braces build a string of
// exactly two characters, so a zero byte is kept.
std::string u2(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A whole class file of size bytes (59 at least): class A with no super
// class, a long constant, a Utf8 constant that fills it up, and one method
// with a Code attribute.
std::string classBytes(size_t size) {
    // Constant 1 is the class and points to constant 2, the name "A". The long is constant 3 and
    // also uses up number 4, so the filling Utf8 is constant 5 and the pool count written below is
    // 6. A parser that counted the long once would lose its place here.
    const std::string pool =
        std::string("\x07") + u2(2) + "\x01" + u2(1) + "A" + "\x05" + std::string(8, '\x01');
    const std::string method = u2(1) + u2(2) + u2(2) + u2(1) + u2(2) +
                               std::string("\0\0\0\x02\xB1\0", 6);  // Code: not judged
    // Adds up to 59: 10 bytes of magic, version and pool count, 16 of pool, 3 for the filler's tag
    // and length, 6 for access, this and super, 2 each for the interface, field and method counts,
    // 16 for the method and 2 for the attribute count. A size of 100 so gives 41 bytes of fill. A
    // smaller size than 59 still gives 59 bytes, and the fill must fit the two-byte length.
    const size_t fixed = 10 + pool.size() + 3 + 6 + 2 + 2 + 2 + method.size() + 2;
    const size_t fill = size > fixed ? size - fixed : 0;
    return std::string("\xCA\xFE\xBA\xBE\0\0\0\x34", 8) + u2(6) + pool + "\x01" + u2(fill) +
           std::string(fill, 'x') + u2(0x21) + u2(1) + u2(0) + u2(0) + u2(0) + u2(1) + method +
           u2(0);
}

std::string tmBytes(const std::vector<int32_t>& ids) {
    // The buffer has to be sized first, as encodeTracedMethods writes into memory it is given. Two
    // ids take 12 bytes, the number that the size checks below add to the .class size.
    std::string b(tracedMethodsFileSize(static_cast<int32_t>(ids.size())), '\0');
    encodeTracedMethods(static_cast<int32_t>(ids.size()), ids.data(),
                        reinterpret_cast<unsigned char*>(&b[0]));
    return b;
}

// Each test gets its own cache directory and one fixed "now". File ages are set back from that
// time and run() hands the same time to the commands, so the ages in reports do not depend on how
// long a test takes.
class ScratchCache : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / fs::unique_path("quv-cache-tool-%%%%-%%%%-%%%%");
        fs::create_directories(base_);
        root_ = base_.generic_string();
        now_ = nowNanos();
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        boost::system::error_code ec;
        fs::remove_all(base_, ec);
    }

    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    // A file with both times set ageDays ago (its access time accessDays
    // ago when given).
    void put(const std::string& rel, const std::string& content, double ageDays = 0,
             double accessDays = -1) {
        const fs::path p = path(rel);
        fs::create_directories(p.parent_path());
        // The stream is a temporary, closed at the end of this statement. The times are set after
        // that, since writing would set them to the present again.
        std::ofstream(p.string(), std::ios::binary | std::ios::trunc) << content;
        age(rel, ageDays, accessDays);
    }
    // Takes fractions of a day, and a negative accessDays means the access time equals the
    // modification time. With ageDays 10 and accessDays 3 the file was written ten days ago and
    // read three days ago. It works on directories too, which some tests need after putting files
    // into them.
    void age(const std::string& rel, double ageDays, double accessDays = -1) {
        const int64_t modified = now_ - static_cast<int64_t>(ageDays * DAY * NANOS_PER_SECOND);
        const int64_t accessed =
            accessDays < 0 ? modified
                           : now_ - static_cast<int64_t>(accessDays * DAY * NANOS_PER_SECOND);
        ASSERT_TRUE(setFileTimes(path(rel), accessed, modified)) << rel;
    }
    // "<config>/<stem>.class" of size bytes and its .tm.
    void instrumented(const std::string& config, const std::string& stem, size_t size,
                      double ageDays = 0, double accessDays = -1) {
        // Both files get the same times and the .tm holds two ids, so an entry made with size 100
        // counts as 112 bytes.
        put(config + "/" + stem + ".class", classBytes(size), ageDays, accessDays);
        put(config + "/" + stem + ".tm", tmBytes({1, 2}), ageDays, accessDays);
    }
    void unchanged(const std::string& config, const std::string& stem, double ageDays = 0) {
        // A .class of 0 bytes is how the cache records that a class stays unchanged; such an entry
        // is whole without a .tm.
        put(config + "/" + stem + ".class", "", ageDays);
    }
    void describe(const std::string& config, const std::string& workingSet, const std::string& dbId,
                  const std::string& client) {
        // The configuration's directory need not exist yet, as several tests call this first. The
        // creation time and agent version are fixed so that the list test can expect exact text.
        CacheDescription d;
        d.workingSet = workingSet;
        d.databaseId = dbId;
        d.clientName = client;
        d.agentVersion = "2.3.0";
        d.createdAt = 1798222262;
        int error = 0;
        ASSERT_EQ(writeCacheDescription(path(config).c_str(), d, &error),
                  DescriptionWrite::Written);
    }
    bool exists(const std::string& rel) const {
        boost::system::error_code ec;
        // symlink_status looks at the link itself, so a link that leads nowhere counts as
        // existing. With a plain exists() the check that verify removed such a link would pass
        // even if it were still there.
        return fs::exists(fs::symlink_status(path(rel), ec));
    }

    CacheScan scan() {
        std::vector<std::string> warnings;
        CacheScan s = scanCache(root_, &warnings);
        // warnings.front() is evaluated only when the expectation fails, and then the list has at
        // least one element.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        return s;
    }
    RunOptions run(bool dryRun = false) const {
        RunOptions r;
        // Commands measure ages from this time and not from the clock, so a file put with age 0
        // stays "just written" for the whole test.
        r.now = now_;
        r.dryRun = dryRun;
        return r;
    }
    // Runs a command on a fresh scan; its exit status, its report in *out.
    template <typename Command>
    int command(Command c, std::string* out) {
        // Scans on each call, so a command sees what the previous one left. Tests that need a scan
        // older than the files call the command functions directly with one they kept.
        const CacheScan s = scan();
        std::ostringstream text;
        const int status = c(s, text);
        *out = text.str();
        return status;
    }

    fs::path base_;
    std::string root_;
    // Nanoseconds, taken once in SetUp(). Ages given to put() and age() count back from it.
    int64_t now_ = 0;
};

TEST(QuvCacheNames, EntryFileNames) {
    struct Case {
        const char* name;
        bool entry;
        const char* stem;
        bool isClass;
    };
    const Case cases[] = {
        {"Map_Entry.0123456789abcdef0123456789abcdef.class", true,
         "Map_Entry.0123456789abcdef0123456789abcdef", true},
        {"A.0123456789abcdef0123456789abcdef.tm", true, "A.0123456789abcdef0123456789abcdef",
         false},
        {"a.b.0123456789abcdef0123456789abcdef.class", true, "a.b.0123456789abcdef0123456789abcdef",
         true},
        {".0123456789abcdef0123456789abcdef.class", false, "", false},   // no simple name
        {"A.0123456789ABCDEF0123456789abcdef.class", false, "", false},  // upper case
        {"A.0123456789abcdef0123456789abcde.class", false, "", false},   // 31 digits
        {"A_0123456789abcdef0123456789abcdef.class", false, "", false},
        {"A.0123456789abcdef0123456789abcdef.classx", false, "", false},
        {"A.0123456789abcdef0123456789abcdef", false, "", false},
        {".tmp.0123456789abcdef0123456789abcdef", false, "", false},
        {CACHE_DESCRIPTION_NAME, false, "", false},
    };
    for (const Case& c : cases) {
        std::string stem;
        // Starts as the opposite of the expected value, so the check below fails if
        // parseEntryFileName leaves it unset.
        bool isClass = !c.isClass;
        EXPECT_EQ(parseEntryFileName(c.name, &stem, &isClass), c.entry) << c.name;
        if (c.entry) {
            EXPECT_EQ(stem, c.stem) << c.name;
            EXPECT_EQ(isClass, c.isClass) << c.name;
        }
    }
    EXPECT_TRUE(isConfigurationName(CONFIG_A));
    EXPECT_FALSE(isConfigurationName("EFFF3FBFD661DBFBF88C725E82A10C2C"));
    EXPECT_FALSE(isConfigurationName(CONFIG_A + "0"));
    // Ties the constant to the function that names configuration directories. Should the naming
    // change, this fails and points to CONFIG_A, on which the description tests depend.
    EXPECT_EQ(classCachePrefixOf("undefined", "undefined"), CONFIG_A);
}

TEST_F(ScratchCache, ScanSortsWhatItFinds) {
    describe(CONFIG_A, "undefined", "undefined", "me");
    instrumented(CONFIG_A, "java/util/Map_Entry." + MD5_1, 100, 2);
    unchanged(CONFIG_A, "Top." + MD5_1, 1);
    put(CONFIG_A + "/java/util/.tmp.0123456789abcdef0123456789abcdef", "partial");
    put(CONFIG_A + "/java/README", "mine");
    put(CONFIG_A + "/bad$name." + MD5_1 + ".class", "");  // the agent writes no '$'
    // A directory whose name is that of an entry file. It must be reported as not regular and
    // appear neither among the entries nor among the package directories.
    fs::create_directories(path(CONFIG_A + "/Dir." + MD5_2 + ".class"));
    put("notes.txt", "mine too");
    fs::create_directories(path("not-a-config"));
    fs::create_directories(path(CONFIG_B));

    const CacheScan s = scan();
    ASSERT_TRUE(s.rootExists);
    ASSERT_EQ(s.configurations.size(), 2u);
    // Configurations come sorted by name, so the empty CONFIG_B is first. It is listed although it
    // holds nothing.
    const Configuration& b = s.configurations[0];
    const Configuration& a = s.configurations[1];
    EXPECT_EQ(b.prefix, CONFIG_B);
    EXPECT_TRUE(b.entries.empty());
    EXPECT_FALSE(b.hasDescription);
    EXPECT_EQ(b.descriptionError, "no description");

    EXPECT_EQ(a.prefix, CONFIG_A);
    ASSERT_TRUE(a.hasDescription) << a.descriptionError;
    EXPECT_EQ(a.description.clientName, "me");
    ASSERT_EQ(a.entries.size(), 2u);
    // Entries are keyed by their path below the configuration without the suffix, which is what
    // joins a .class and its .tm into one entry.
    const Entry& map = a.entries.at("java/util/Map_Entry." + MD5_1);
    EXPECT_TRUE(map.whole());
    EXPECT_TRUE(map.instrumented());
    EXPECT_EQ(map.size(), 100u + 12u);
    const Entry& top = a.entries.at("Top." + MD5_1);
    EXPECT_TRUE(top.whole());
    EXPECT_FALSE(top.instrumented());
    EXPECT_EQ(a.instrumentedCount(), 1u);
    EXPECT_EQ(a.size(), 112u);
    EXPECT_EQ(a.lastUse, top.lastUse());  // the newer one
    // Top was last used one day ago and the map entry two, so the configuration's last use is one
    // day back. The tolerance of 2 is in seconds.
    EXPECT_NEAR(static_cast<double>(now_ - a.lastUse) / NANOS_PER_SECOND, DAY, 2);
    std::vector<std::string> dirs;
    for (const OtherFile& d : a.directories) dirs.push_back(d.path);
    EXPECT_EQ(dirs, (std::vector<std::string>{"java", "java/util"}));

    // Gathered in a set, so that the test does not depend on the order in which the directories
    // are read.
    std::set<std::pair<std::string, OtherKind>> others;
    for (const OtherFile& o : a.others) others.insert({o.path, o.kind});
    EXPECT_EQ(others, (std::set<std::pair<std::string, OtherKind>>{
                          {"java/util/.tmp.0123456789abcdef0123456789abcdef", OtherKind::Temporary},
                          {"java/README", OtherKind::Foreign},
                          {"bad$name." + MD5_1 + ".class", OtherKind::Foreign},
                          {"Dir." + MD5_2 + ".class", OtherKind::NotRegular},
                      }));
    std::set<std::string> rootOthers;
    for (const OtherFile& o : s.others) rootOthers.insert(o.path);
    EXPECT_EQ(rootOthers, (std::set<std::string>{"notes.txt", "not-a-config"}));
}

TEST_F(ScratchCache, AMissingRootIsSaid) {
    std::vector<std::string> warnings;
    EXPECT_FALSE(scanCache(path("nowhere"), &warnings).rootExists);
}

TEST_F(ScratchCache, ListShowsEachConfigurationWithItsDescription) {
    describe(CONFIG_A, "undefined", "undefined", "my \"service\"\n");
    // The class takes 2048 bytes and its .tm 12, and 2060 bytes are still shown as 2.0 KiB.
    instrumented(CONFIG_A, "a/B." + MD5_1, 2048, 3);
    unchanged(CONFIG_A, "a/C." + MD5_1, 2);
    unchanged(CONFIG_B, "D." + MD5_1, 0.5);
    std::string out;
    ASSERT_EQ(
        command([&](const CacheScan& s, std::ostream& o) { return listCommand(s, "", run(), o); },
                &out),
        0);
    // The newest entry of CONFIG_A is the unchanged one, two days old. The slices below take the
    // date and the time of day out of the text, leaving out the character between them.
    const std::string lastUseA = formatUtcTime((now_ / NANOS_PER_SECOND) - 2 * DAY);
    // Space on disk depends on the file system's block size, so the expected figure is taken from
    // a scan and not written out as a number.
    const CacheScan scanned = scan();
    EXPECT_NE(
        out.find(CONFIG_A + "  2 entries (1 instrumented), 2.0 KiB (" +
                 formatSize(scanned.configurations[1].onDisk()) + " on disk), last use " +
                 lastUseA.substr(0, 10) + " " + lastUseA.substr(11, 8) + " UTC (2 days ago)\n"),
        std::string::npos)
        << out;
    // The quotes and the line break in the client's name come out escaped. Printed raw, a name
    // could break the report's lines or look like several fields.
    EXPECT_NE(
        out.find("    server setup undefined (database id \"undefined\")\n"
                 "    client \"my \\\"service\\\"\\x0a\", agent \"2.3.0\", created 2026-12-25 "
                 "18:11:02 UTC"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find(CONFIG_B + "  1 entry (0 instrumented), 0 B (" +
                       formatSize(scanned.configurations[0].onDisk()) + " on disk), last use"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(12 h ago)\n    no description\n"), std::string::npos) << out;

    ASSERT_EQ(command([&](const CacheScan& s,
                          std::ostream& o) { return listCommand(s, "0123", run(), o); },
                      &out),
              0);
    EXPECT_EQ(out.find(CONFIG_A), std::string::npos) << "only the one named";
    EXPECT_NE(out.find(CONFIG_B), std::string::npos);
}

TEST_F(ScratchCache, ConfigurationsAreNamedByAStartOfTheirName) {
    unchanged(CONFIG_A, "X." + MD5_1);
    unchanged(CONFIG_B, "X." + MD5_1);
    // Differs from CONFIG_B in the last digit alone, so that the full name must still find one
    // configuration while "0123" fits two and is refused.
    unchanged("0123456789abcdef0123456789abcdee", "X." + MD5_1);
    const CacheScan s = scan();
    std::string error;
    ASSERT_NE(findConfiguration(s, "e", &error), nullptr);
    EXPECT_EQ(findConfiguration(s, "e", &error)->prefix, CONFIG_A);
    EXPECT_EQ(findConfiguration(s, CONFIG_B, &error)->prefix, CONFIG_B);
    EXPECT_EQ(findConfiguration(s, "0123", &error), nullptr);
    EXPECT_EQ(error, "more than one configuration starts with 0123");
    EXPECT_EQ(findConfiguration(s, "ff", &error), nullptr);
    EXPECT_EQ(error, "no configuration ff in " + root_);
}

// Covers the age table by last use. Week was written 10 days ago but read 3 days ago, so it counts
// under 1 to 7 days and the 7 to 30 row stays at 0; the entries of 45 and 100 days fill the last
// two rows.
TEST_F(ScratchCache, StatsCountsSizesAndAges) {
    instrumented(CONFIG_A, "a/Fresh." + MD5_1, 1024, 0.1);
    instrumented(CONFIG_A, "a/Week." + MD5_1, 1024, 10, 3);  // read 3 days ago
    unchanged(CONFIG_A, "a/Old." + MD5_1, 100);
    unchanged(CONFIG_B, "Month." + MD5_1, 45);
    put(CONFIG_A + "/a/.tmp.00000000000000000000000000000000", "12345", 1);
    put(CONFIG_A + "/a/.tmp.00000000000000000000000000000001", "1", 0);
    std::string out;
    ASSERT_EQ(
        command([&](const CacheScan& s, std::ostream& o) { return statsCommand(s, "", run(), o); },
                &out),
        0);
    EXPECT_NE(out.find("configurations   2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("entries          4 (2 instrumented, 2 unchanged)\n"), std::string::npos)
        << out;
    // Two instrumented entries of 1024 + 12 bytes make 2072, of which 24 are .tm files. The two
    // unchanged entries add files but no bytes.
    EXPECT_NE(out.find("size             2.0 KiB (2072 bytes): 4 .class files 2.0 KiB, 2 .tm files "
                       "24 B\n"),
              std::string::npos)
        << out;
    for (const char* line : {"  under 1 day           1 entries      1.0 KiB\n",
                             "  1 to 7 days           1 entries      1.0 KiB\n",
                             "  7 to 30 days          0 entries          0 B\n",
                             "  30 to 90 days         1 entries          0 B\n",
                             "  over 90 days          1 entries          0 B\n",
                             "temporary files  2 (6 B), 1 older than 5 minutes\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

// Each kind of damage: what verify says, and what --fix removes and keeps.
TEST_F(ScratchCache, VerifyFindsAndFixesWhatIsBroken) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name -> content
        double ageDays;
        const char* report;             // "" when nothing is wrong; "note:" for notes
        std::vector<std::string> gone;  // after --fix
    };
    const std::string s = "p/X." + MD5_1;
    // The damaged files differ in kind: a count of 3 with room for one id, a count that is
    // negative when read as signed, and a length that is no multiple of four. In these cases the
    // .class goes too, because without a usable .tm the entry is of no use. A fresh .tm alone is
    // left, since a store writes the .tm before the .class.
    const Case cases[] = {
        {"whole instrumented",
         {{s + ".class", classBytes(64)}, {s + ".tm", tmBytes({7})}},
         1,
         "",
         {}},
        {"whole unchanged", {{s + ".class", ""}}, 1, "", {}},
        {"no .tm",
         {{s + ".class", classBytes(64)}},
         1,
         ".class: an instrumented class without its .tm file (removed)",
         {s + ".class"}},
        {"damaged .tm",
         {{s + ".class", classBytes(64)}, {s + ".tm", std::string("\0\0\0\3\0\0\0\1", 8)}},
         1,
         ".tm: a damaged .tm file (removed)",
         {s + ".class", s + ".tm"}},
        {"negative count",
         {{s + ".class", classBytes(64)}, {s + ".tm", std::string("\xff\xff\xff\xff", 4)}},
         1,
         ".tm: a damaged .tm file (removed)",
         {s + ".class", s + ".tm"}},
        {"odd .tm size",
         {{s + ".class", classBytes(64)}, {s + ".tm", std::string(5, '\0')}},
         1,
         ".tm: a damaged .tm file (removed)",
         {s + ".class", s + ".tm"}},
        {"not a class",
         {{s + ".class", "hello"}, {s + ".tm", tmBytes({})}},
         1,
         ".class: a .class file that is not a class file (removed)",
         {s + ".class", s + ".tm"}},
        {"old .tm alone",
         {{s + ".tm", tmBytes({1})}},
         1,
         ".tm: a .tm file without its .class (removed)",
         {s + ".tm"}},
        {"fresh .tm alone: a store in progress", {{s + ".tm", tmBytes({1})}}, 0, "note: ", {}},
        {"old .tm beside an unchanged class",
         {{s + ".class", ""}, {s + ".tm", tmBytes({1})}},
         1,
         ".tm: an unused .tm file beside an unchanged class (removed)",
         {s + ".tm"}},
        {"old temporary file",
         {{"p/.tmp.0123456789abcdef0123456789abcdef", "x"}},
         1,
         ": a temporary file left behind (removed)",
         {"p/.tmp.0123456789abcdef0123456789abcdef"}},
        {"fresh temporary file",
         {{"p/.tmp.0123456789abcdef0123456789abcdef", "x"}},
         0,
         "note: ",
         {}},
        {"foreign file", {{"p/mine.txt", "x"}}, 1, "note: ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty cache, so the problem counts below belong to that case
        // alone.
        fs::remove_all(base_);
        fs::create_directories(base_);
        for (const auto& [name, content] : c.files) put(CONFIG_A + "/" + name, content, c.ageDays);

        std::string out;
        const std::string report = c.report;
        // The report text decides what is expected: empty means nothing to say, "note:" something
        // said that is no problem, and anything else one problem, with status 1 until it is fixed.
        const bool problem = !report.empty() && report.rfind("note:", 0) != 0;
        EXPECT_EQ(command([&](const CacheScan& sc,
                              std::ostream& o) { return verifyCommand(sc, "", false, run(), o); },
                          &out),
                  problem ? 1 : 0)
            << out;
        if (problem) {
            // The table holds the text as --fix prints it. Without --fix the same line ends before
            // " (removed)", and the line break in the search makes sure of that.
            const std::string withoutFix =
                report.substr(0, report.size() - std::string(" (removed)").size());
            EXPECT_NE(out.find(withoutFix + "\n"), std::string::npos) << out;
            EXPECT_NE(out.find("1 problem\n"), std::string::npos) << out;
        } else if (!report.empty()) {
            EXPECT_NE(out.find(report), std::string::npos) << out;
            EXPECT_NE(out.find("0 problems\n"), std::string::npos) << out;
        }
        // Without --fix nothing may be removed, even where a problem was reported.
        for (const auto& [name, content] : c.files) EXPECT_TRUE(exists(CONFIG_A + "/" + name));

        // Problems that were fixed count as settled, so the status is 0 here though the first run
        // gave 1.
        EXPECT_EQ(command([&](const CacheScan& sc,
                              std::ostream& o) { return verifyCommand(sc, "", true, run(), o); },
                          &out),
                  0)
            << out;
        if (problem) {
            EXPECT_NE(out.find(report), std::string::npos) << out;
        }
        for (const auto& [name, content] : c.files) {
            // Files that are not named in gone must survive, so this also catches a fix that
            // removes too much, such as the good .class beside an unused .tm.
            const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
            EXPECT_EQ(exists(CONFIG_A + "/" + name), !gone) << name;
        }
        // A third run on what --fix left shows that one pass is enough and that the removal made
        // no new problem, for instance a .tm without its .class.
        EXPECT_EQ(command([&](const CacheScan& sc,
                              std::ostream& o) { return verifyCommand(sc, "", false, run(), o); },
                          &out),
                  0)
            << "still broken after --fix: " << out;
    }
}

TEST_F(ScratchCache, VerifyFixesWhatIsNotARegularFile) {
    const std::string dirEntry = CONFIG_A + "/p/Dir." + MD5_1 + ".class";
    // The directory has the name of an entry and is not empty, so the fix has to remove what is
    // inside it too.
    put(dirEntry + "/inside", "x", 1);
    unchanged(CONFIG_A, "p/Keep." + MD5_1, 1);
#ifndef _WIN32
    const std::string fifo = CONFIG_A + "/p/Fifo." + MD5_1 + ".tm";
    // Opening a fifo to read it waits for a writer. verify must therefore judge it by its type and
    // not open it, or this test would hang.
    ASSERT_EQ(mkfifo(path(fifo).c_str(), 0600), 0);
    // The link's target does not exist, so a check that followed the link would find no file at
    // all. What has to go is the link itself.
    fs::create_symlink(path("nowhere"), path(CONFIG_A + "/p/Dead." + MD5_1 + ".class"));
#endif
    std::string out;
    EXPECT_EQ(command([&](const CacheScan& s,
                          std::ostream& o) { return verifyCommand(s, "", true, run(), o); },
                      &out),
              0);
    EXPECT_NE(out.find(path(dirEntry) + ": not a regular file (removed)"), std::string::npos)
        << out;
    EXPECT_FALSE(exists(dirEntry));
#ifndef _WIN32
    EXPECT_NE(out.find(path(fifo) + ": not a regular file (removed)"), std::string::npos) << out;
    EXPECT_FALSE(exists(fifo));
    EXPECT_FALSE(exists(CONFIG_A + "/p/Dead." + MD5_1 + ".class"));
    EXPECT_TRUE(fs::exists(base_));
#endif
    EXPECT_TRUE(exists(CONFIG_A + "/p/Keep." + MD5_1 + ".class"));
}

// Reading an entry to check it is no use of it: prune still finds it old.
TEST_F(ScratchCache, VerifyLeavesAccessTimesAsTheyWere) {
    instrumented(CONFIG_A, "Old." + MD5_1, 100, 40);
    std::string out;
    ASSERT_EQ(command([&](const CacheScan& s,
                          std::ostream& o) { return verifyCommand(s, "", false, run(), o); },
                      &out),
              0)
        << out;
    // Verifying reads both files, which may move their access times to the present. They were set
    // 40 days back, and the bound of 39 leaves a day for rounding.
    for (const char* suffix : {".class", ".tm"}) {
        FileStat st;
        ASSERT_TRUE(statFile(path(CONFIG_A + "/Old." + MD5_1 + suffix), &st));
        EXPECT_GT(now_ - st.accessed, 39 * DAY * NANOS_PER_SECOND) << suffix;
    }
}

TEST_F(ScratchCache, VerifyChecksTheDescriptionAgainstItsDirectory) {
    // The hash of this working set and database id is the name CONFIG_A, so the description fits
    // its directory. CONFIG_B's does not hash to that directory's name, and the message gives the
    // name it would belong to.
    describe(CONFIG_A, "undefined", "undefined", "right");
    describe(CONFIG_B, "ws", "db", "wrong");
    std::string out;
    EXPECT_EQ(command([&](const CacheScan& s,
                          std::ostream& o) { return verifyCommand(s, "", false, run(), o); },
                      &out),
              1);
    EXPECT_NE(
        out.find(path(CONFIG_B) + "/" + CACHE_DESCRIPTION_NAME +
                 ": describes another configuration (" + classCachePrefixOf("ws", "db") + ")"),
        std::string::npos)
        << out;
    // The configuration whose description is right is not mentioned at all.
    EXPECT_EQ(out.find(CONFIG_A), std::string::npos) << out;
}

// By last use, the later of access and modification of either file.
TEST_F(ScratchCache, PruneOlderThanTakesWholeEntriesNotUsedSince) {
    describe(CONFIG_A, "undefined", "undefined", "me");
    instrumented(CONFIG_A, "old/Gone." + MD5_1, 100, 40);
    unchanged(CONFIG_A, "old/Empty." + MD5_1, 40);
    // Its files are as old as those of Gone, but they were read a day ago. Last use is the later
    // of the two times, so it stays.
    instrumented(CONFIG_A, "old/ReadLately." + MD5_1, 100, 40, 1);  // written long ago, read lately
    unchanged(CONFIG_A, "New." + MD5_1, 1);
    put(CONFIG_A + "/old/Half." + MD5_2 + ".tm", tmBytes({1}), 0);  // a store in progress
    put(CONFIG_A + "/old/.tmp.00000000000000000000000000000000", "x", 40);
    put(CONFIG_A + "/old/.tmp.00000000000000000000000000000001", "x", 0);
    instrumented(CONFIG_B, "only/Old." + MD5_1, 100, 40);
    // Putting the files into the directory gave it a fresh time. It is set back so that the
    // directory does not look like one that a store has just made, as fresh does, and can go once
    // it is empty.
    age(CONFIG_B + "/only", 1);
    fs::create_directories(path(CONFIG_B + "/fresh"));  // a store's, about to hold its file

    PruneOptions prune;
    prune.olderThanDays = 30;
    std::string out;
    ASSERT_EQ(command([&](const CacheScan& s,
                          std::ostream& o) { return pruneCommand(s, prune, run(), o); },
                      &out),
              0);
    // Pruned are Gone with 112 bytes, Empty with 0 and CONFIG_B's Old with 112, together 224.
    // ReadLately and New are left with 112 and 0. The lone .tm of Half counts on neither side,
    // because it is not a whole entry.
    EXPECT_EQ(out,
              "pruned 3 entries (224 B) and 1 temporary file left behind; 2 entries (112 B) "
              "left\n");
    for (const char* gone : {"old/Gone", "old/Empty"}) {
        EXPECT_FALSE(exists(CONFIG_A + "/" + gone + "." + MD5_1 + ".class")) << gone;
        EXPECT_FALSE(exists(CONFIG_A + "/" + gone + "." + MD5_1 + ".tm")) << gone;
    }
    EXPECT_TRUE(exists(CONFIG_A + "/old/ReadLately." + MD5_1 + ".class"));
    EXPECT_TRUE(exists(CONFIG_A + "/old/ReadLately." + MD5_1 + ".tm"));
    EXPECT_TRUE(exists(CONFIG_A + "/New." + MD5_1 + ".class"));
    EXPECT_TRUE(exists(CONFIG_A + "/old/Half." + MD5_2 + ".tm"));
    EXPECT_FALSE(exists(CONFIG_A + "/old/.tmp.00000000000000000000000000000000"));
    EXPECT_TRUE(exists(CONFIG_A + "/old/.tmp.00000000000000000000000000000001"));
    // Emptied package directories go; the configuration stays with its description.
    EXPECT_FALSE(exists(CONFIG_B + "/only"));
    EXPECT_TRUE(exists(CONFIG_B + "/fresh"));
    EXPECT_TRUE(exists(CONFIG_B));
    EXPECT_TRUE(exists(CONFIG_A + "/" + CACHE_DESCRIPTION_NAME));
}

// Sizes on disk: the configurations' directories and each entry's blocks.
TEST_F(ScratchCache, PruneMaxSizeRemovesLeastRecentlyUsedFirst) {
    // Last uses are 5 days for A, half a day for B, 7 for C and 3 for D, so the order of removal
    // is C, A, D, B, across both configurations. By time written B would go first.
    instrumented(CONFIG_A, "A." + MD5_1, 1000, 5);
    instrumented(CONFIG_A, "B." + MD5_1, 1000, 9, 0.5);  // read lately
    instrumented(CONFIG_B, "C." + MD5_1, 1000, 7);
    instrumented(CONFIG_B, "D." + MD5_1, 1000, 3);
    const CacheScan before = scan();
    // Directories count towards the limit but are not freed here, since the entries lie directly
    // in the configurations' directories. The limits below are built as this sum plus a number of
    // entries.
    const uint64_t dirs =
        before.configurations[0].dirStat.allocated + before.configurations[1].dirStat.allocated;
    // The four entries have files of the same sizes, so the space of one stands for each. It must
    // be more than 0, or the limits below would not differ.
    const uint64_t each = before.configurations[0].entries.begin()->second.allocated();
    ASSERT_GT(each, 0u);
    struct Case {
        uint64_t size;
        std::vector<std::string> kept;
    };
    // Limits go down from case to case, and the real runs further on need that order: each one
    // starts from what the previous one left. One byte under the full total already costs a whole
    // entry.
    const Case cases[] = {
        {dirs + 10 * each, {"A", "B", "C", "D"}},
        {dirs + 4 * each, {"A", "B", "C", "D"}},  // exactly the total
        {dirs + 4 * each - 1, {"A", "B", "D"}},   // C is the least recently used
        {dirs + 2 * each, {"B", "D"}},
        {dirs + each, {"B"}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        PruneOptions prune;
        prune.maxSize = c.size;
        std::string out;
        RunOptions dry = run(true);
        ASSERT_EQ(command([&](const CacheScan& s,
                              std::ostream& o) { return pruneCommand(s, prune, dry, o); },
                          &out),
                  0);
        // Says how many entries would go, 4 less those kept, and the loop after it shows that the
        // files are still there for the next case.
        EXPECT_EQ(out.rfind("would prune " + std::to_string(4 - c.kept.size()), 0), 0u) << out;
        for (const char* n : {"A", "B", "C", "D"}) {
            // A and B lie in CONFIG_A, C and D in CONFIG_B.
            const std::string config = std::string(n) < "C" ? CONFIG_A : CONFIG_B;
            EXPECT_TRUE(exists(config + "/" + n + "." + MD5_1 + ".class"))
                << "a dry run removed " << n;
        }
    }
    // The same for real, step by step.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        PruneOptions prune;
        prune.maxSize = c.size;
        std::string out;
        ASSERT_EQ(command([&](const CacheScan& s,
                              std::ostream& o) { return pruneCommand(s, prune, run(), o); },
                          &out),
                  0);
        for (const char* n : {"A", "B", "C", "D"}) {
            const std::string config = std::string(n) < "C" ? CONFIG_A : CONFIG_B;
            const bool kept = std::find(c.kept.begin(), c.kept.end(), n) != c.kept.end();
            EXPECT_EQ(exists(config + "/" + n + "." + MD5_1 + ".class"), kept) << n;
            EXPECT_EQ(exists(config + "/" + n + "." + MD5_1 + ".tm"), kept) << n;
        }
    }
}

// A store that replaced a file after the scan wins: the entry stays.
TEST_F(ScratchCache, RemovalLeavesFilesThatChangedSinceTheScan) {
    instrumented(CONFIG_A, "Rewritten." + MD5_1, 100, 40);
    instrumented(CONFIG_A, "NewTm." + MD5_1, 100, 40);
    // Kept from before the two files change below. Going through command() would scan again and
    // miss what is tested here.
    const CacheScan s = scan();
    // The age stays at 40 days, so the file would still be due for pruning by its times. That it
    // differs from the scan, here in size, is what must save it, and its .tm with it, or the entry
    // would be left half.
    put(CONFIG_A + "/Rewritten." + MD5_1 + ".class", classBytes(120), 40);  // another size
    put(CONFIG_A + "/NewTm." + MD5_1 + ".tm", tmBytes({9}), 0);             // its .class comes next

    PruneOptions prune;
    prune.olderThanDays = 30;
    std::ostringstream out;
    ASSERT_EQ(pruneCommand(s, prune, run(), out), 0);
    // Sizes and counts come from the scan: NewTm counts as pruned with its 112 bytes though its
    // new .tm stays, and Rewritten is still given as 112 although it now takes 132.
    EXPECT_EQ(out.str(), "pruned 1 entry (112 B); 1 entry (112 B) left\n");
    EXPECT_TRUE(exists(CONFIG_A + "/Rewritten." + MD5_1 + ".class"));
    EXPECT_TRUE(exists(CONFIG_A + "/Rewritten." + MD5_1 + ".tm"));
    EXPECT_FALSE(exists(CONFIG_A + "/NewTm." + MD5_1 + ".class"));
    EXPECT_TRUE(exists(CONFIG_A + "/NewTm." + MD5_1 + ".tm"));
}

TEST_F(ScratchCache, ClearRemovesAConfigurationButNotWhatIsNotTheAgents) {
    describe(CONFIG_A, "undefined", "undefined", "a");
    instrumented(CONFIG_A, "x/y/Z." + MD5_1, 100, 1);
    unchanged(CONFIG_A, "W." + MD5_1, 0);
    put(CONFIG_A + "/x/.tmp.00000000000000000000000000000000", "x", 1);
    describe(CONFIG_B, "b", "b", "b");
    instrumented(CONFIG_B, "x/Z." + MD5_1, 100, 1);
    put(CONFIG_B + "/x/mine.txt", "x", 1);
    put(CONFIG_B + "/x/.tmp.00000000000000000000000000000000", "x", 0);

    std::string out;
    // "ef" is a start of CONFIG_A's name that fits no other configuration. The dry run reports the
    // same count and size as the real one and removes nothing.
    ASSERT_EQ(command([&](const CacheScan& s,
                          std::ostream& o) { return clearCommand(s, "ef", run(true), o); },
                      &out),
              0);
    EXPECT_EQ(out, "would clear " + CONFIG_A + ": 2 entries (112 B)\n");
    EXPECT_TRUE(exists(CONFIG_A + "/x/y/Z." + MD5_1 + ".class"));

    ASSERT_EQ(command([&](const CacheScan& s,
                          std::ostream& o) { return clearCommand(s, "ef", run(), o); },
                      &out),
              0);
    EXPECT_EQ(out, "cleared " + CONFIG_A + ": 2 entries (112 B)\n");
    // The description and the day-old temporary file go with the entries, so the directory is
    // empty and can be removed too.
    EXPECT_FALSE(exists(CONFIG_A));
    EXPECT_TRUE(exists(CONFIG_B + "/x/Z." + MD5_1 + ".class"));

    ASSERT_EQ(
        command([&](const CacheScan& s, std::ostream& o) { return clearCommand(s, "", run(), o); },
                &out),
        1);
    EXPECT_EQ(out, "cleared " + CONFIG_B +
                       ": 1 entry (112 B); 2 left (being written, or not the agent's)\n");
    EXPECT_FALSE(exists(CONFIG_B + "/x/Z." + MD5_1 + ".class"));
    EXPECT_TRUE(exists(CONFIG_B + "/x/mine.txt"));
    EXPECT_TRUE(exists(CONFIG_B + "/x/.tmp.00000000000000000000000000000000"));
    // As long as something stays in the directory, the description that explains it stays too.
    EXPECT_TRUE(exists(CONFIG_B + "/" + CACHE_DESCRIPTION_NAME));

    std::ostringstream err;
    RunOptions r = run();
    // Errors go to the stream that err points to, apart from the report. CONFIG_A was cleared
    // above, so naming it is now an error.
    r.err = &err;
    std::ostringstream text;
    EXPECT_EQ(clearCommand(scan(), CONFIG_A, r, text), 1);
    EXPECT_EQ(err.str(), "quv-cache: no configuration " + CONFIG_A + " in " + root_ + "\n");
}

// A listing taken while a store renames its .tm into place can miss the
// name: the entry is looked at again before anything is said or removed.
TEST_F(ScratchCache, VerifyLooksAgainBeforeReportingAndFixesOnlyOldEntries) {
    instrumented(CONFIG_A, "p/Raced." + MD5_1, 100, 1);
    const std::string tm = CONFIG_A + "/p/Raced." + MD5_1 + ".tm";
    fs::remove(path(tm));
    const CacheScan listed = scan();  // sees the .class alone
    // Puts the .tm back after the scan, as a store would by renaming it into place. The listing
    // says the entry is broken while the disk says it is whole, and the disk must win.
    put(tm, tmBytes({1, 2}), 1);
    std::ostringstream out;
    EXPECT_EQ(verifyCommand(listed, "", true, run(), out), 0) << out.str();
    EXPECT_EQ(out.str().find("without its .tm"), std::string::npos) << out.str();
    EXPECT_TRUE(exists(CONFIG_A + "/p/Raced." + MD5_1 + ".class"));

    // Broken still, but written a moment ago: said, never removed.
    put(CONFIG_A + "/p/Young." + MD5_2 + ".class", classBytes(100), 0);
    std::string report;
    EXPECT_EQ(command([&](const CacheScan& sc,
                          std::ostream& o) { return verifyCommand(sc, "", true, run(), o); },
                      &report),
              1);
    EXPECT_NE(report.find("Young." + MD5_2 +
                          ".class: an instrumented class without its .tm file (written less "
                          "than 5 minutes ago: left)\n"),
              std::string::npos)
        << report;
    EXPECT_TRUE(exists(CONFIG_A + "/p/Young." + MD5_2 + ".class"));
}

TEST(QuvCacheClassCheck, OnlyAWholeClassFileParses) {
    const std::string whole = classBytes(80);
    const auto* bytes = reinterpret_cast<const unsigned char*>(whole.data());
    EXPECT_EQ(classFileProblem(bytes, whole.size()), "");
    // Starts at 4, where the magic number is complete. From there on each shorter length must be
    // seen as cut, wherever the cut falls: in the pool, the counts, the method or the final
    // attribute count.
    for (size_t cut = 4; cut < whole.size(); ++cut) {
        EXPECT_EQ(classFileProblem(bytes, cut), "cut short") << cut;
    }
    EXPECT_EQ(classFileProblem(bytes, 3), "not a class file");
    const std::string longer = whole + "x";
    EXPECT_EQ(
        classFileProblem(reinterpret_cast<const unsigned char*>(longer.data()), longer.size()),
        "bytes after its end");
    std::string badTag = whole;
    // The pool begins after 10 bytes: four of magic, four of version and two of pool count.
    badTag[10] = 2;  // the first constant's tag: none has 2
    EXPECT_EQ(
        classFileProblem(reinterpret_cast<const unsigned char*>(badTag.data()), badTag.size()),
        "a bad constant pool");
}

// A .class cut short reaches the VM as a ClassFormatError on every run;
// one past the largest class a server sends is never read by the agent.
TEST_F(ScratchCache, VerifyFindsClassFilesThatDoNotParse) {
    const std::string whole = classBytes(100);
    struct Case {
        const char* what;
        std::string content;  // empty: a sparse file past the limit
        const char* report;
    };
    // Byte 20 lies within the long constant, which takes bytes 17 to 25. The other cuts are as
    // small as they can be, one byte short and one byte too many, so a check of the header alone
    // would not find them.
    const Case cases[] = {
        {"cut in the constant pool", whole.substr(0, 20), "that does not parse (cut short)"},
        {"cut by one byte", whole.substr(0, whole.size() - 1), "that does not parse (cut short)"},
        {"a byte appended", whole + "x", "that does not parse (bytes after its end)"},
        {"past 64 MiB", "", "larger than any class a server sends (64 MiB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base_);
        const std::string cls = CONFIG_A + "/p/X." + MD5_1 + ".class";
        if (c.content.empty()) {
            put(cls, "\xCA\xFE\xBA\xBE", 1);
            // Resizing sets the file's time to now, so its age is set again below. Without that
            // --fix would leave it as written less than five minutes ago.
            fs::resize_file(path(cls), MAX_CACHED_CLASS_SIZE + 1);  // sparse: nothing to read
            age(cls, 1);
        } else {
            put(cls, c.content, 1);
        }
        // A good .tm, so that the .class is the one thing wrong with the entry.
        put(CONFIG_A + "/p/X." + MD5_1 + ".tm", tmBytes({1}), 1);
        std::string out;
        EXPECT_EQ(command([&](const CacheScan& sc,
                              std::ostream& o) { return verifyCommand(sc, "", true, run(), o); },
                          &out),
                  0);
        EXPECT_NE(out.find("X." + MD5_1 + ".class: a .class file " + std::string(c.report) +
                           " (removed)\n"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(exists(cls));
    }
}

// 0-byte entries still take directories: what prune bounds is what they
// take on disk.
TEST_F(ScratchCache, StatsShowAndPruneBoundsWhatEntriesTakeOnDisk) {
    for (int i = 0; i < 6; ++i) {
        unchanged(CONFIG_A, "p" + std::to_string(i) + "/U." + MD5_1, 6 - i);  // p0 oldest
        // Has to follow the file, because creating a file gives its directory a new time. An
        // emptied directory with a fresh time would be left for a store, and the space it takes
        // would not be freed.
        age(CONFIG_A + "/p" + std::to_string(i), 6 - i);  // no store is making it just now
    }
    const CacheScan before = scan();
    const Configuration& c = before.configurations[0];
    ASSERT_EQ(c.size(), 0u);
    // Without blocks for directories this cache takes no space at all, and the limits below would
    // mean nothing.
    if (c.directories[0].stat.allocated == 0) GTEST_SKIP() << "directories take no blocks here";
    std::string out;
    ASSERT_EQ(command([&](const CacheScan& sc,
                          std::ostream& o) { return statsCommand(sc, "", run(), o); },
                      &out),
              0);
    // The seven are the configuration's own directory and the six packages.
    EXPECT_NE(out.find("on disk          " + formatSize(c.onDisk()) + " (" +
                       std::to_string(c.onDisk()) + " bytes), with 7 directories\n"),
              std::string::npos)
        << out;

    const uint64_t perDirectory = c.directories[0].stat.allocated;
    PruneOptions prune;
    // One byte below the total. The files are empty, so removing one frees nothing by itself; the
    // limit is met by p0's directory going with its only entry.
    prune.maxSize = c.onDisk() - 1;  // one package directory less
    ASSERT_EQ(command([&](const CacheScan& sc,
                          std::ostream& o) { return pruneCommand(sc, prune, run(), o); },
                      &out),
              0);
    EXPECT_EQ(out.rfind("pruned 1 entry (0 B)", 0), 0u) << out;
    EXPECT_FALSE(exists(CONFIG_A + "/p0"));
    EXPECT_TRUE(exists(CONFIG_A + "/p1/U." + MD5_1 + ".class"));
    EXPECT_LE(scan().configurations[0].onDisk(), *prune.maxSize);

    // c still describes the cache before the first prune. The new limit is three package
    // directories below that, one of which is gone already, so two more entries have to go.
    prune.maxSize = c.onDisk() - 3 * perDirectory;
    ASSERT_EQ(command([&](const CacheScan& sc,
                          std::ostream& o) { return pruneCommand(sc, prune, run(), o); },
                      &out),
              0);
    EXPECT_EQ(out.rfind("pruned 2 entries", 0), 0u) << out;
    EXPECT_LE(scan().configurations[0].onDisk(), *prune.maxSize);
}

// quv-server names its setup in the working set.
TEST_F(ScratchCache, ListShowsTheServerSetup) {
    // Shown as it is, spaces and comma included, while the database id stands in quotes. No entry
    // is needed for the configuration to be listed.
    describe(CONFIG_B, "--classes /srv/instr, skip core", "db-7", "svc");
    std::string out;
    ASSERT_EQ(
        command([&](const CacheScan& s, std::ostream& o) { return listCommand(s, "", run(), o); },
                &out),
        0);
    EXPECT_NE(out.find("    server setup --classes /srv/instr, skip core (database id \"db-7\")\n"),
              std::string::npos)
        << out;
}

// Without access times (noatime, Windows' default) prune says what last use means.
TEST_F(ScratchCache, PruneSaysWhenLastUseIsTheTimeWritten) {
    instrumented(CONFIG_A, "Old." + MD5_1, 100, 40);
    PruneOptions prune;
    prune.olderThanDays = 30;
    for (bool kept : {true, false}) {
        // A dry run, so the old entry is still there for the second round. The note must open the
        // report when access times are not kept and be absent when they are.
        RunOptions r = run(true);
        r.accessTimesKept = kept;
        std::string out;
        ASSERT_EQ(command([&](const CacheScan& s,
                              std::ostream& o) { return pruneCommand(s, prune, r, o); },
                          &out),
                  0);
        EXPECT_EQ(out.rfind("note: reading a file here leaves its access time as it was", 0) == 0,
                  !kept)
            << out;
    }
    // The probe may use a file of its own to find out, and that must be gone afterwards, both from
    // the cache's root and from the configuration.
    accessTimesKept(root_);  // the probe leaves nothing behind
    EXPECT_EQ(scan().configurations[0].others.size() + scan().others.size(), 0u);
}

TEST(QuvCacheOptions, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: good
        std::string cache, command, config;
    };
    // Unless --cache is given, the first plain word is the cache directory; then come the command
    // and the configuration. {"list"} alone therefore lacks a cache directory, while {"/c"} lacks
    // a command.
    const Case cases[] = {
        {{"/c", "list"}, "", "/c", "list", ""},
        {{"--cache", "/c", "stats", "ab"}, "", "/c", "stats", "ab"},
        {{"verify", "--cache=/c", "--fix"}, "", "/c", "verify", ""},
        {{"/c", "prune", "--older-than", "30"}, "", "/c", "prune", ""},
        {{"/c", "prune", "--max-size=2G", "-n"}, "", "/c", "prune", ""},
        {{"/c", "clear", "ef", "--dry-run", "-v"}, "", "/c", "clear", "ef"},
        {{"list"}, "no cache directory given", "", "", ""},
        {{}, "no cache directory given", "", "", ""},
        {{"/c"}, "no command given", "", "", ""},
        {{"/c", "show"}, "unknown command show", "", "", ""},
        {{"/c", "list", "a", "b"}, "unexpected argument b after list", "", "", ""},
        {{"/c", "prune"}, "prune needs --older-than DAYS or --max-size SIZE", "", "", ""},
        {{"/c", "prune", "ab", "--older-than", "1"}, "unexpected argument ab", "", "", ""},
        {{"/c", "prune", "--older-than", "-1"}, "--older-than takes a number of days", "", "", ""},
        {{"/c", "prune", "--older-than"}, "--older-than needs a value", "", "", ""},
        {{"/c", "prune", "--max-size", "2X"}, "--max-size takes a size", "", "", ""},
        {{"/c", "list", "--fix"}, "--fix does not go with list", "", "", ""},
        {{"/c", "verify", "--dry-run"}, "--dry-run does not go with verify", "", "", ""},
        {{"/c", "clear", "--older-than", "3"}, "--older-than does not go with clear", "", "", ""},
        {{"/c", "list", "--colour"}, "unknown option --colour", "", "", ""},
        // An empty "$CONFIG" in a script names nothing; every configuration needs --all.
        {{"/c", "clear", ""}, "an empty CONFIG names no configuration (clear --all", "", "", ""},
        {{"/c", "list", ""}, "an empty CONFIG names no configuration", "", "", ""},
        {{"/c", "clear"}, "clear needs CONFIG, or --all", "", "", ""},
        {{"/c", "clear", "--all", "ef"}, "clear takes CONFIG or --all, not both", "", "", ""},
        {{"/c", "clear", "--all"}, "", "/c", "clear", ""},
        {{"", "list"}, "the cache directory is empty", "", "", ""},
        {{"/c", "stats", "--zero"}, "", "/c", "stats", ""},
        {{"/c", "list", "--zero"}, "--zero does not go with list", "", "", ""},
        {{"/c", "verify", "--all"}, "--all does not go with verify", "", "", ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ParseResult r = parseOptions(c.args);
        if (!c.error.empty()) {
            // The table gives the start of a message, so the parser may add to it, as the one for
            // an empty CONFIG does after "(clear --all". The options of a refused line are not
            // looked at.
            EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
            continue;
        }
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.options.cacheDir, c.cache);
        EXPECT_EQ(r.options.command, c.command);
        EXPECT_EQ(r.options.config, c.config);
    }
    // Both limits in one command, each with a fraction: half a day, and 1.5 * 1024 = 1536 bytes
    // with a lower-case suffix.
    const ParseResult prune =
        parseOptions({"/c", "prune", "--older-than", "0.5", "--max-size", "1.5k"});
    ASSERT_EQ(prune.error, "");
    EXPECT_EQ(*prune.options.prune.olderThanDays, 0.5);
    EXPECT_EQ(*prune.options.prune.maxSize, 1536u);
    // Neither --help nor --version needs the rest of the line to be in order: here the cache
    // directory is missing, and below the command is unknown.
    EXPECT_TRUE(parseOptions({"--help"}).options.help);
    EXPECT_TRUE(parseOptions({"/c", "bogus", "--version"}).options.version);
}

TEST(QuvCacheOptions, SizesAndDays) {
    struct Case {
        const char* text;
        bool good;
        uint64_t bytes;
    };
    // Suffixes are powers of 1024 and come in three forms, K, KB and KiB, in either case for K.
    // 1.5M is 1.5 * 1048576 = 1572864. The last one is refused because 99999999 * 2^50 is far
    // beyond 64 bits.
    const Case sizes[] = {
        {"0", true, 0},
        {"123", true, 123},
        {"123B", true, 123},
        {"10K", true, 10240},
        {"10k", true, 10240},
        {"10KB", true, 10240},
        {"10KiB", true, 10240},
        {"1.5M", true, 1572864},
        {"2G", true, 2147483648u},
        {"1T", true, 1099511627776u},
        {"", false, 0},
        {"K", false, 0},
        {"1.2.3", false, 0},
        {"-1", false, 0},
        {"10X", false, 0},
        {"10KX", false, 0},
        {"1 K", false, 0},
        {"99999999P", false, 0},
    };
    for (const Case& c : sizes) {
        // Starts at a value that is not in the table, so a result that was never stored cannot
        // pass for a good one, not even for "0".
        uint64_t bytes = 77;
        EXPECT_EQ(parseSize(c.text, &bytes), c.good) << c.text;
        if (c.good) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
    double days = 0;
    EXPECT_TRUE(parseDays("30", &days));
    EXPECT_EQ(days, 30);
    EXPECT_TRUE(parseDays("0.25", &days));
    EXPECT_EQ(days, 0.25);
    // Library number parsers commonly take "1e3", "inf" and "nan"; here a number is digits with at
    // most one point, and a lone point is not one.
    for (const char* bad : {"", "-1", "1e3", "one", ".", "1.2.3", "inf", "nan"}) {
        EXPECT_FALSE(parseDays(bad, &days)) << bad;
    }
    EXPECT_EQ(formatSize(0), "0 B");
    EXPECT_EQ(formatSize(1023), "1023 B");
    EXPECT_EQ(formatSize(1024), "1.0 KiB");
    EXPECT_EQ(formatSize(1536), "1.5 KiB");
    // Small values carry one decimal and this one none. 1023 stays in bytes, as the next unit
    // begins at 1024.
    EXPECT_EQ(formatSize(200 * 1024), "200 KiB");
    EXPECT_EQ(formatSize(uint64_t(5) << 30), "5.0 GiB");
}

}  // namespace
