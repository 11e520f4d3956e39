// The configuration directory's description file: its text both ways, its
// times, writing it once (also with several writers at once) and reading it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "cache/cache_rules.h"
#include "cache/description.h"
#include "test_settings.h"

namespace {

namespace fs = boost::filesystem;

// A complete, valid description that tests use as it is or change in one place, so a failure
// points to the changed part.
CacheDescription sample() {
    CacheDescription d;
    d.workingSet = "ws-a";
    d.databaseId = "db-1";
    d.clientName = "my-service";
    d.agentVersion = "2.3.0";
    d.createdAt = 1798222262;  // 2026-12-25T18:11:02Z
    return d;
}

std::string readText(const fs::path& p) {
    // Binary mode keeps line ends as they are on disk, so the comparison with the formatted text
    // is exact on Windows too.
    std::ifstream in(p.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CacheDescriptionText, IsKeyValueLinesWithAHeader) {
    EXPECT_EQ(formatCacheDescription(sample()),
              "# quv-agent cache configuration\n"
              "working-set=ws-a\n"
              "database-id=db-1\n"
              "client-name=my-service\n"
              "agent-version=2.3.0\n"
              "created=2026-12-25T18:11:02Z\n");
}

// Values from the server and the command line can hold anything: each comes
// back as it was, and no value can add or cut a line.
TEST(CacheDescriptionText, EveryValueSurvivesTheRoundTrip) {
    // The NUL case needs its length of 8 spelled out, since a plain literal would stop after
    // "nul". Several values look like syntax of the file itself: an equals sign, a comment, an
    // escape or a whole created line.
    const std::string values[] = {
        "",
        "plain",
        "with = signs = too",
        "line\nbreak",
        "carriage\rreturn\r\n",
        "tab\there",
        "back\\slash\\n not an escape",
        std::string("nul\0byte", 8),
        "\x01\x1f\x7f control bytes",
        "caf\xc3\xa9 \xe2\x82\xac UTF-8",
        "# not a comment",
        "\xff\xfe not UTF-8",
        "created=2000-01-01T00:00:00Z",
    };
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        CacheDescription d = sample();
        d.workingSet = v;
        // The added character makes this value differ from the working set, so a parser that mixed
        // up the two keys would be noticed.
        d.databaseId = v + "!";
        d.clientName = v;
        const std::string text = formatCacheDescription(d);
        // The header and five keys make six lines. A line break in a value that was written
        // unescaped would raise the count.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
        CacheDescription back;
        std::string error;
        ASSERT_TRUE(parseCacheDescription(text, &back, &error)) << error;
        EXPECT_EQ(back.workingSet, d.workingSet);
        EXPECT_EQ(back.databaseId, d.databaseId);
        EXPECT_EQ(back.clientName, d.clientName);
        EXPECT_EQ(back.agentVersion, d.agentVersion);
        EXPECT_EQ(back.createdAt, d.createdAt);
    }
}

TEST(CacheDescriptionText, ParsingSkipsCommentsUnknownKeysAndCarriageReturns) {
    // Keys may come in another order than the writer's, and one that is not known is passed over.
    // An empty value, as for database-id here, is valid and differs from a missing key, which is
    // an error.
    const std::string text =
        "# a comment\r\n"
        "\n"
        "client-name=c\r\n"
        "added-later=whatever\n"
        "working-set=w\n"
        "database-id=\n"
        "agent-version=9.9\n"
        "created=1970-01-01T00:00:00Z";  // no final newline
    CacheDescription d;
    std::string error;
    ASSERT_TRUE(parseCacheDescription(text, &d, &error)) << error;
    EXPECT_EQ(d.clientName, "c");
    EXPECT_EQ(d.workingSet, "w");
    EXPECT_EQ(d.databaseId, "");
    EXPECT_EQ(d.agentVersion, "9.9");
    EXPECT_EQ(d.createdAt, 0);
}

TEST(CacheDescriptionText, BadTextIsRefusedWithAReason) {
    const std::string good = formatCacheDescription(sample());
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        // The text to replace must occur in the sample: if it did not, find would return npos and
        // replace would throw std::out_of_range.
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", "", "no working-set"},
        {"a key missing", replaced("client-name=my-service\n", ""), "no client-name"},
        {"created missing", replaced("created=2026-12-25T18:11:02Z\n", ""), "no created"},
        {"a line without =", good + "junk\n", "line 7 has no '='"},
        {"an unknown escape", replaced("ws-a", "ws\\q"), "bad escape in working-set"},
        {"a cut escape", replaced("ws-a", "ws\\"), "bad escape"},
        {"a cut hex escape", replaced("ws-a", "ws\\x4"), "bad escape"},
        {"a bad hex escape", replaced("ws-a", "ws\\xg0"), "bad escape"},
        {"a bad time", replaced("2026-12-25T18:11:02Z", "yesterday"), "bad time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CacheDescription d;
        std::string error;
        EXPECT_FALSE(parseCacheDescription(c.text, &d, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(CacheDescriptionTime, FormatsAndParsesUtcSeconds) {
    struct Case {
        int64_t seconds;
        const char* text;
    };
    // The values sit at calendar edges: the epoch and the second before it, which needs a negative
    // count, a leap day, and the last second of February 2100, a year that has no leap day
    // although it is divisible by 4.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},  // a leap day of a year divisible by 400
        {1798222262, "2026-12-25T18:11:02Z"},
        {4107542399, "2100-02-28T23:59:59Z"},
        {-1, "1969-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatUtcTime(c.seconds), c.text);
        // A start value that no case expects, so a parser that returns true without storing a
        // result is caught.
        int64_t back = 12345;
        EXPECT_TRUE(parseUtcTime(c.text, &back)) << c.text;
        EXPECT_EQ(back, c.seconds) << c.text;
    }
    // Each text breaks one rule: the T between date and time, the final Z, the month, the days of
    // April and of February 2100, the hour, the minute, and digits only. Values out of range are
    // refused, not carried over into the next day or month.
    for (const char* bad : {"2026-12-25 18:11:02Z", "2026-12-25T18:11:02", "2026-13-01T00:00:00Z",
                            "2026-04-31T00:00:00Z", "2100-02-29T00:00:00Z", "2026-12-25T24:00:00Z",
                            "2026-12-25T18:60:00Z", "2026-1a-25T18:11:02Z", ""}) {
        int64_t s = 0;
        EXPECT_FALSE(parseUtcTime(bad, &s)) << bad;
    }
}

// The agent turns every '$' of a class name into '_', so no entry and no
// package directory can take the description's name.
TEST(CacheDescriptionName, NoClassNameLeadsToIt) {
    TestSettings guard;
    startSettings().propCachePath = const_cast<char*>("/c");
    startSettings().classCachePrefix = const_cast<char*>("efff3fbfd661dbfbf88c725e82a10c2c");
    const std::string name = CACHE_DESCRIPTION_NAME;
    ASSERT_NE(name.find('$'), std::string::npos);
    for (const std::string& className :
         {name, name + "/Foo", "a/" + name, std::string("quv$config")}) {
        const ClassCacheEntry e =
            makeCacheEntry(runSettings(), className.c_str(), "0123456789abcdef0123456789abcdef");
        ASSERT_TRUE(e.usable) << className;
        EXPECT_EQ(std::string(e.classPath).find('$'), std::string::npos) << e.classPath;
        EXPECT_EQ(std::string(e.tmPath).find('$'), std::string::npos) << e.tmPath;
    }
}

TEST(CacheDescriptionCurrent, ComesFromTheSettings) {
    TestSettings guard;
    char* const clientName = runSettings().propClientName;
    startSettings().cfgWorkingSet = const_cast<char*>("ws-x");
    startSettings().cfgStructDbId = const_cast<char*>("db-y");
    startSettings().propClientName = const_cast<char*>("client-z");
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const CacheDescription d = currentCacheDescription(runSettings());
    EXPECT_EQ(d.workingSet, "ws-x");
    EXPECT_EQ(d.databaseId, "db-y");
    EXPECT_EQ(d.clientName, "client-z");
    EXPECT_EQ(d.agentVersion, agentVersion());
    EXPECT_GE(d.createdAt, before);
    EXPECT_LE(d.createdAt, before + 5);
    startSettings().propClientName = nullptr;
    EXPECT_EQ(currentCacheDescription(runSettings()).clientName, "no-name");
    startSettings().propClientName = clientName;
}

// Gives each test its own directory under the system's temporary one, so tests running at the same
// time do not see each other's files.
class CacheDescriptionFile : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / fs::unique_path("quv-description-%%%%-%%%%-%%%%");
        fs::create_directories(base_);
    }
    void TearDown() override {
        boost::system::error_code ec;
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not fail the test.
        fs::remove_all(base_, ec);
    }
    std::string dir(const std::string& rel) const { return (base_ / rel).generic_string(); }
    // Directory order is unspecified. The callers compare with a list of one name, so a test that
    // expects several has to sort them first.
    std::vector<std::string> namesIn(const std::string& d) const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
        return names;
    }

    fs::path base_;
};

// The first description stays: a second writer finds it and leaves it.
TEST_F(CacheDescriptionFile, IsWrittenOnceAndReadBack) {
    const std::string config = dir("root/efff3fbfd661dbfbf88c725e82a10c2c");  // not there yet
    int error = 0;
    // Neither the directory nor its parent exists, so writing has to create both.
    ASSERT_EQ(writeCacheDescription(config.c_str(), sample(), &error), DescriptionWrite::Written)
        << error;
    // The description being the only name also shows that no temporary file was left beside it.
    EXPECT_EQ(namesIn(config), std::vector<std::string>{CACHE_DESCRIPTION_NAME});
    EXPECT_EQ(readText(fs::path(config) / CACHE_DESCRIPTION_NAME),
              formatCacheDescription(sample()));

    CacheDescription other = sample();
    other.clientName = "second";
    EXPECT_EQ(writeCacheDescription(config.c_str(), other, &error), DescriptionWrite::AlreadyThere);
    EXPECT_EQ(namesIn(config), std::vector<std::string>{CACHE_DESCRIPTION_NAME});

    CacheDescription back;
    std::string why;
    ASSERT_TRUE(readCacheDescription(config.c_str(), &back, &why)) << why;
    EXPECT_EQ(back.clientName, "my-service");
    EXPECT_EQ(back.createdAt, sample().createdAt);
}

// Writers at once: exactly one writes, every one sees a whole file after,
// and no temporary file stays.
TEST_F(CacheDescriptionFile, ConcurrentWritersLeaveOneWholeFile) {
    const std::string config = dir("c");
    // Made beforehand, so the threads compete for the file alone and not for creating the
    // directory.
    fs::create_directories(config);
    constexpr int WRITERS = 8;
    std::atomic<int> written{0}, there{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < WRITERS; ++i) {
        threads.emplace_back([&, i] {
            CacheDescription d = sample();
            d.clientName = "writer-" + std::to_string(i);
            int error = 0;
            // Results are counted in atomics and checked after the join. With eight writers, one
            // must report Written and seven AlreadyThere; losing the race is not a failure.
            switch (writeCacheDescription(config.c_str(), d, &error)) {
                case DescriptionWrite::Written:
                    ++written;
                    break;
                case DescriptionWrite::AlreadyThere:
                    ++there;
                    break;
                case DescriptionWrite::Failed:
                    ++failed;
                    break;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(there.load(), WRITERS - 1);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(namesIn(config), std::vector<std::string>{CACHE_DESCRIPTION_NAME});
    CacheDescription back;
    std::string why;
    ASSERT_TRUE(readCacheDescription(config.c_str(), &back, &why)) << why;
    // Which writer wins is open, so only the start of the name is checked. Parsing without error
    // is what shows that the file is whole.
    EXPECT_EQ(back.clientName.rfind("writer-", 0), 0u);
}

TEST_F(CacheDescriptionFile, ReadingSaysWhatIsWrong) {
    struct Case {
        const char* what;
        const char* content;  // null: a directory in its place; "-": nothing
        const char* reason;
    };
    const Case cases[] = {
        {"absent", "-", "no description"},
        {"a directory", nullptr, "not a regular file"},
        {"garbage", "garbage\n", "bad description: line 1 has no '='"},
        {"cut", "# quv-agent cache configuration\nworking-set=a\n",
         "bad description: no database-id"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, c0 to c3, so nothing from an earlier case is found.
        const std::string config = dir("c" + std::to_string(n++));
        fs::create_directories(config);
        const fs::path file = fs::path(config) / CACHE_DESCRIPTION_NAME;
        // The null test has to come first, because a std::string must not be built from a null
        // pointer.
        if (c.content == nullptr) {
            fs::create_directories(file);
        } else if (std::string(c.content) != "-") {
            std::ofstream(file.string(), std::ios::binary) << c.content;
        }
        CacheDescription d;
        std::string why;
        EXPECT_FALSE(readCacheDescription(config.c_str(), &d, &why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        int error = 0;
        // Null is turned into an empty string here, so the directory case is included and only the
        // absent one is left out. What already has the name is kept even if it cannot be read as a
        // description: writing does not repair or replace it.
        if (std::string(c.content ? c.content : "") != "-") {
            EXPECT_EQ(writeCacheDescription(config.c_str(), sample(), &error),
                      DescriptionWrite::AlreadyThere)
                << "anything of that name stays";
        }
    }
}

// The agent's call: into propCachePath/classCachePrefix, from the settings.
TEST_F(CacheDescriptionFile, TheAgentsCallDescribesItsConfiguration) {
    TestSettings guard;
    char* const clientName = runSettings().propClientName;
    const std::string root = dir("root");
    startSettings().propCachePath = const_cast<char*>(root.c_str());
    startSettings().classCachePrefix = const_cast<char*>("7ad3aa2bd8ac4b4b6dc8d9e3c2e4b8f5");
    startSettings().cfgWorkingSet = const_cast<char*>("ws");
    startSettings().cfgStructDbId = const_cast<char*>("db");
    startSettings().propClientName = const_cast<char*>("agent-client");
    int error = 0;
    EXPECT_EQ(writeCurrentCacheDescription(runSettings(), &error), DescriptionWrite::Written)
        << error;
    EXPECT_EQ(writeCurrentCacheDescription(runSettings(), &error), DescriptionWrite::AlreadyThere);
    startSettings().propClientName = clientName;
    CacheDescription d;
    std::string why;
    ASSERT_TRUE(
        readCacheDescription((root + "/7ad3aa2bd8ac4b4b6dc8d9e3c2e4b8f5").c_str(), &d, &why))
        << why;
    EXPECT_EQ(d.workingSet, "ws");
    EXPECT_EQ(d.databaseId, "db");
    EXPECT_EQ(d.clientName, "agent-client");
    EXPECT_EQ(d.agentVersion, agentVersion());
}

TEST_F(CacheDescriptionFile, AFailedWriteLeavesNothing) {
    // A file where the configuration directory should be.
    const std::string config = dir("plain-file");
    // A plain file of that name keeps the directory from being created, so the write fails before
    // there is a place for the description.
    std::ofstream(config) << "x";
    int error = 0;
    EXPECT_EQ(writeCacheDescription(config.c_str(), sample(), &error), DescriptionWrite::Failed);
    EXPECT_NE(error, 0);
    // The blocking file is still there and nothing was added next to it.
    EXPECT_EQ(namesIn(base_.string()), std::vector<std::string>{"plain-file"});
}

}  // namespace
