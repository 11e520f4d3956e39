#include "java/boot_class_path.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/hints.h"
#include "base/settings.h"
#include "fake_jvmti.h"
#include "platform/os.h"
#include "test_settings.h"

namespace fs = boost::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// A directory laid out like the agent's release or build tree.
class CompanionLayout : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fs::unique_path("quv-boot-%%%%-%%%%");
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string file(const fs::path& relative, const std::string& text = "x") {
        const fs::path path = dir / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path.string()) << text;
        return path.string();
    }
    std::string at(const fs::path& relative) const { return (dir / relative).string(); }

    fs::path dir;
};

TEST_F(CompanionLayout, EntriesThatHoldTheCompanions) {
    const std::string classes = at("build/java/companion");
    file("build/java/companion/quv/agent/TracedMethods.class");
    file("other/quv/agent/Other.class");
    file("x/quv/agentX/TracedMethods.class");
    const std::string cls = "quv/agent/TracedMethods";
    struct Case {
        std::string append;
        char separator;
        bool holds;
    };
    // Temporary paths joined by this system's separator (they hold "C:" on Windows).
    const char sep = pathListSeparator();
    const std::string joined = at("other") + sep + classes;
    const Case cases[] = {
        {"", sep, false},
        {classes, sep, true},
        {classes + "/", sep, true},
        {at("other"), sep, false},
        {joined, sep, true},
        {joined, '|', false},  // one entry of that name, not there
        {std::string(1, sep) + sep + at("other") + sep, sep, false},
        // The jar by its name, whether it is there or not (the VM's business).
        {"/opt/quv/lib/quv-agent-companion.jar", ':', true},
        {"quv-agent-companion.jar", ':', true},
        {"C:\\quv\\lib\\quv-agent-companion.jar", ';', true},
        {"/opt/quv/lib/quv-agent-companion.jar.old", ':', false},
        {"/opt/quv/lib/my-quv-agent-companion.jar", ':', false},
        {"/opt/quv/lib/app.jar", ':', false},
        {at("x"), sep, false},  // the other package's classes
    };
    for (const auto& c : cases)
        EXPECT_EQ(bootAppendHoldsCompanion(c.append, c.separator, cls), c.holds)
            << "'" << c.append << "' " << c.separator;
    EXPECT_TRUE(bootAppendHoldsCompanion(at("x"), sep, "quv/agentX/TracedMethods"));
}

TEST_F(CompanionLayout, BesideTheLibraryInTheOrderOfTheLayouts) {
    const std::string library = at("build/libquv-agent.so");
    EXPECT_EQ(companionBesideLibrary(library), "");
    EXPECT_EQ(companionBesideLibrary(""), "");
    EXPECT_EQ(companionBesideLibrary("libquv-agent.so"), "");
    fs::create_directories(dir / "build" / "java" / "companion");
    EXPECT_EQ(companionBesideLibrary(library), at("build/java/companion"));
    const std::string jar = file("build/quv-agent-companion.jar");
    EXPECT_EQ(companionBesideLibrary(library), jar);
    // Windows: bin\quv-agent.dll and lib\quv-agent-companion.jar.
    const std::string libJar = file("win/lib/quv-agent-companion.jar");
    EXPECT_EQ(companionBesideLibrary(at("win/bin/quv-agent.dll")), libJar);
}

// The VM's side: its property and its search path.
struct FakeVm {
    jvmtiError propertyResult = JVMTI_ERROR_NONE;
    std::string property;  // with propertyResult NONE
    jvmtiError appendResult = JVMTI_ERROR_NONE;
    std::vector<std::string> appended;
};
FakeVm* vm = nullptr;

jvmtiError JNICALL getSystemProperty(jvmtiEnv* env, const char* name, char** value) {
    EXPECT_STREQ(name, "jdk.boot.class.path.append");
    if (vm->propertyResult != JVMTI_ERROR_NONE) return vm->propertyResult;
    unsigned char* mem = nullptr;
    const jvmtiError err = env->Allocate(static_cast<jlong>(vm->property.size() + 1), &mem);
    if (err != JVMTI_ERROR_NONE) return err;
    memcpy(mem, vm->property.c_str(), vm->property.size() + 1);
    *value = reinterpret_cast<char*>(mem);
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL addToBootstrapClassLoaderSearch(jvmtiEnv*, const char* segment) {
    if (vm->appendResult == JVMTI_ERROR_NONE) vm->appended.push_back(segment);
    return vm->appendResult;
}

class AppendCompanion : public CompanionLayout {
  protected:
    void SetUp() override {
        CompanionLayout::SetUp();
        vm = &fakeVm;
        jvmti.table.GetSystemProperty = &getSystemProperty;
        jvmti.table.AddToBootstrapClassLoaderSearch = &addToBootstrapClassLoaderSearch;
        library = at("lib/libquv-agent.so");
        jar = file("lib/quv-agent-companion.jar");
        startSettings().propVerbose = 1;
    }
    void TearDown() override {
        EXPECT_EQ(jvmti.outstanding(), 0u) << "the property's value is given back";
        vm = nullptr;
        CompanionLayout::TearDown();
    }

    // What appendCompanionClasses returns and prints.
    std::pair<std::string, std::string> append() {
        CaptureStdout();
        std::string result = appendCompanionClasses(jvmti.env(), library);
        return {result, GetCapturedStdout()};
    }

    TestSettings settings;
    FakeVm fakeVm;
    FakeJvmti jvmti;
    std::string library;
    std::string jar;
};

TEST_F(AppendCompanion, AppendsTheJarWhenTheBootClassPathLacksIt) {
    const std::string line = "quv-agent: appended the companion classes to the boot class path: ";
    struct Case {
        jvmtiError propertyResult;
        std::string property;
    };
    const Case cases[] = {
        {JVMTI_ERROR_NOT_AVAILABLE, ""},  // no -Xbootclasspath/a
        {JVMTI_ERROR_NONE, ""},
        {JVMTI_ERROR_NONE, "/opt/app/boot.jar"},
    };
    for (const auto& c : cases) {
        fakeVm.propertyResult = c.propertyResult;
        fakeVm.property = c.property;
        fakeVm.appended.clear();
        EXPECT_EQ(append(), std::make_pair(jar, line + jar + "\n")) << c.property;
        EXPECT_EQ(fakeVm.appended, std::vector<std::string>{jar}) << c.property;
    }
    // Silent below level 1.
    startSettings().propVerbose = 0;
    fakeVm.appended.clear();
    EXPECT_EQ(append(), std::make_pair(jar, std::string()));
    EXPECT_EQ(fakeVm.appended, std::vector<std::string>{jar});
}

TEST_F(AppendCompanion, NothingWhenHeldFoundNowhereOrRefused) {
    fakeVm.property = "/elsewhere/quv-agent-companion.jar";
    EXPECT_EQ(append(), std::make_pair(std::string(), std::string()));

    fakeVm.propertyResult = JVMTI_ERROR_NOT_AVAILABLE;
    library = at("nothing/here/libquv-agent.so");
    EXPECT_EQ(append(), std::make_pair(std::string(), std::string()));
    EXPECT_TRUE(fakeVm.appended.empty());

    // A property that cannot be read leaves the boot class path as it is.
    library = at("lib/libquv-agent.so");
    fakeVm.propertyResult = JVMTI_ERROR_WRONG_PHASE;
    EXPECT_EQ(append(),
              std::make_pair(std::string(),
                             std::string("ERROR: JVMTI: 112(JVMTI_ERROR_WRONG_PHASE): "
                                         "GetSystemProperty (jdk.boot.class.path.append)\n")));
    EXPECT_TRUE(fakeVm.appended.empty());

    fakeVm.propertyResult = JVMTI_ERROR_NOT_AVAILABLE;
    fakeVm.appendResult = JVMTI_ERROR_ILLEGAL_ARGUMENT;
    EXPECT_EQ(
        append(),
        std::make_pair(std::string(), std::string("ERROR: JVMTI: 103(JVMTI_ERROR_ILLEGAL_"
                                                  "ARGUMENT): AddToBootstrapClassLoaderSearch\n")));
}

}  // namespace
