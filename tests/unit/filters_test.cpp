#include "instr/filters.h"

#include <gtest/gtest.h>

#include "test_settings.h"

namespace {

struct FilterCase {
    int32_t obfuscation, debugQuv, skipCore;
    const char* name;
    bool selected;
};

TEST(ClassFilters, PrefixesWithTheirSlashes) {
    const FilterCase cases[] = {
        // Every switch off: only the companion package is turned away.
        {0, 0, 0, "quv/agent/TracedMethods", false},
        {0, 0, 0, "quv/agentX/Foo", true},
        {0, 0, 0, "java/lang/Object", true},
        {0, 0, 0, "quv/agent", true},  // shorter than the prefix
        // Skipping core classes.
        {0, 0, 1, "java/lang/String", false},
        {0, 0, 1, "sun/misc/Unsafe", false},
        {0, 0, 1, "com/sun/xml/Foo", false},
        {0, 0, 1, "javax/swing/JFrame", true},
        {0, 0, 1, "jdk/internal/Misc", true},
        {0, 0, 1, "com/sunrise/App", true},
        {0, 0, 1, "java", true},  // a class of the unnamed package
        {0, 0, 1, "quv/agent/Foo", false},
        // The other companion package.
        {1, 0, 0, "quv/agentX/Foo", false},
        {1, 0, 0, "quv/agent/Foo", true},
        // Hard filtering for debugging: only quv/ and zz/, core skipping ignored.
        {0, 1, 0, "quv/agent/Foo", false},
        {0, 1, 0, "quv/agentX/Foo", true},
        {0, 1, 0, "quv/Bar", true},
        {0, 1, 0, "zz/Baz", true},
        {0, 1, 0, "java/lang/Object", false},
        {0, 1, 1, "quv/Bar", true},
        {0, 1, 0, "zzz/Baz", false},
    };
    TestSettings guard;
    for (const FilterCase& c : cases) {
        startSettings().cfgObfuscation = c.obfuscation;
        startSettings().cfgDebugQUV = c.debugQuv;
        startSettings().cfgSkipCoreClasses = c.skipCore;
        EXPECT_EQ(isClassSelected(c.name), c.selected)
            << c.name << " obfuscation=" << c.obfuscation << " debug=" << c.debugQuv
            << " skipCore=" << c.skipCore;
    }
}

}  // namespace
