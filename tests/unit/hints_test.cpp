#include "base/hints.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

TEST(Hints, HomeExpandedOnlyForTheUsersOwnTilde) {
    struct Case {
        const char* path;
        const char* home;
        const char* result;
        bool expanded;
    };
    const Case cases[] = {
        {"~/cache", "/home/u", "/home/u/cache", true},
        {"~", "/home/u", "/home/u", true},
        {"~/cache", "/home/u/", "/home/u/cache", true},
        {"~\\cache", "C:\\Users\\u", "C:\\Users\\u\\cache", true},
        {"~other/cache", "/home/u", "~other/cache", false},
        {"/abs/~/cache", "/home/u", "/abs/~/cache", false},
        {"cache~", "/home/u", "cache~", false},
        {"~/cache", "", "~/cache", false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a call that leaves the flag unset fails
        // in every row.
        bool expanded = !c.expanded;
        EXPECT_EQ(expandHome(c.path, c.home, &expanded), c.result) << c.path;
        EXPECT_EQ(expanded, c.expanded) << c.path;
    }
}

TEST(Hints, AotCacheArgumentFound) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        const char* found;
    };
    // An AOTMode=off is passed over and the search goes on, as the last row shows. The option must
    // begin the argument: inside a -D value it does not count.
    const Case cases[] = {
        {{}, ""},
        {{"-Xmx1g", "-XX:AOTCache=app.aot"}, "-XX:AOTCache=app.aot"},
        {{"-XX:AOTMode=auto"}, "-XX:AOTMode=auto"},
        {{"-XX:AOTMode=off"}, ""},
        {{"-XX:AOTCacheOutput=app.aot"}, "-XX:AOTCacheOutput=app.aot"},
        {{"-XX:SharedArchiveFile=a.jsa", "-Dx=-XX:AOTCache=y"}, ""},
        {{"-XX:AOTMode=off", "-XX:AOTCache=a"}, "-XX:AOTCache=a"},
    };
    for (const auto& c : cases) EXPECT_EQ(aotCacheArgument(c.args), c.found);
}

class CompanionHint : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("quv-hint-%%%%-%%%%");
        fs::create_directories(dir);
        // The library file itself is not created; only its path is used.
        library = (dir / "libquv-agent.so").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::string library;
    const std::string start =
        "quv-agent: the companion classes must be on the boot class path: add -Xbootclasspath/a:";
};

TEST_F(CompanionHint, JarBesideTheLibraryFirstThenTheBuildTree) {
    EXPECT_EQ(companionHint(library),
              start +
                  "<dir>/quv-agent-companion.jar (the jar of the agent's release; in a build "
                  "tree, build/java/companion)");
    fs::create_directories(dir / "java" / "companion");
    EXPECT_EQ(companionHint(library), start + (dir / "java" / "companion").string());
    // The class directory still exists here, so this step shows that the jar wins over it.
    std::ofstream((dir / "quv-agent-companion.jar").string()) << "jar";
    EXPECT_EQ(companionHint(library), start + (dir / "quv-agent-companion.jar").string());
}

TEST_F(CompanionHint, JarInLibBesideTheBinOfTheLibrary) {
    // The Windows layout: bin\quv-agent.dll, lib\quv-agent-companion.jar.
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "lib");
    std::ofstream((dir / "lib" / "quv-agent-companion.jar").string()) << "jar";
    const std::string dll = (dir / "bin" / "quv-agent.dll").string();
    EXPECT_EQ(companionHint(dll), start + (dir / "lib" / "quv-agent-companion.jar").string());
}

TEST_F(CompanionHint, GenericWhenTheLibraryIsUnknown) {
    EXPECT_EQ(companionHint("").rfind(start + "<dir>/", 0), 0u);
    // A bare file name has no directory to look in, so it gets the same generic text as an empty
    // one.
    EXPECT_EQ(companionHint("libquv-agent.so").rfind(start + "<dir>/", 0), 0u);
}

}  // namespace
