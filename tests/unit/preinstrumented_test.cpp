// The preinstrumented index: its text form both ways, the run-time lookup
// (name and MD5, each class's ids claimed once however many threads ask),
// and what the classes loaded before the class hook was on come to.
#include "instr/preinstrumented.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "cache/preinstrumented_index.h"

namespace {

// The index takes MD5s as 32 lower-case hex digits; an upper-case MD5 or a shorter prefix makes
// the parser refuse the text.
const std::string PREFIX = "0123456789abcdef0123456789abcdef";
const std::string MD5_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string MD5_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// An empty ids list is still an instrumented class: it is written as "ids=" and not as
// "unchanged".
PreinstrumentedClass instrumented(std::string name, std::string md5, std::vector<int32_t> ids) {
    PreinstrumentedClass c;
    c.name = std::move(name);
    c.md5 = std::move(md5);
    c.instrumented = true;
    c.ids = std::move(ids);
    return c;
}

// Leaves instrumented at its default, which the text form shows as "unchanged".
PreinstrumentedClass unchanged(std::string name, std::string md5) {
    PreinstrumentedClass c;
    c.name = std::move(name);
    c.md5 = std::move(md5);
    return c;
}

// The tests use the positions in this list: a/B stands at 0 and again at 3 with another MD5. Top
// shares MD5_A with the first a/B, so neither a name nor an MD5 is enough to tell the entries
// apart.
PreinstrumentedIndex sample() {
    PreinstrumentedIndex index;
    index.prefix = PREFIX;
    index.classes = {instrumented("a/B", MD5_A, {5, -7, 2147483647}),
                     instrumented("a/B$1 with blank", MD5_B, {}), unchanged("Top", MD5_A),
                     instrumented("a/B", MD5_B, {9})};
    return index;
}

TEST(PreinstrumentedIndex, FormatsAndParsesBack) {
    const std::string text = formatPreinstrumentedIndex(sample());
    // The name comes last on its line, so the blanks in "a/B$1 with blank" need no quoting.
    EXPECT_EQ(text,
              "# quv-agent preinstrumented classes\n"
              "prefix=" +
                  PREFIX + "\n" + MD5_A + " ids=5,-7,2147483647 a/B\n" + MD5_B +
                  " ids= a/B$1 with blank\n" + MD5_A + " unchanged Top\n" + MD5_B + " ids=9 a/B\n");
    PreinstrumentedIndex back;
    std::string error;
    ASSERT_TRUE(parsePreinstrumentedIndex(text, &back, &error)) << error;
    ASSERT_EQ(back.classes.size(), 4u);
    EXPECT_EQ(back.prefix, PREFIX);
    for (size_t i = 0; i < back.classes.size(); ++i) {
        EXPECT_EQ(back.classes[i].name, sample().classes[i].name);
        EXPECT_EQ(back.classes[i].md5, sample().classes[i].md5);
        EXPECT_EQ(back.classes[i].instrumented, sample().classes[i].instrumented);
        EXPECT_EQ(back.classes[i].ids, sample().classes[i].ids);
    }
    // Written on Windows: CR LF lines read the same.
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_TRUE(parsePreinstrumentedIndex(crlf, &back, &error)) << error;
    // A carriage return left on the line would show up here, at the end of the name.
    EXPECT_EQ(back.classes[1].name, "a/B$1 with blank");
}

TEST(PreinstrumentedIndex, RefusesWhatItDoesNotTake) {
    const std::string head = "prefix=" + PREFIX + "\n";
    const struct {
        const char* what;
        std::string text;
        const char* error;
    } cases[] = {
        {"empty", "", "no prefix=<32 hex digits> line"},
        {"no prefix", MD5_A + " unchanged a/B\n", "line 1: no prefix"},
        {"short prefix", "prefix=0123\n", "line 1: no prefix"},
        {"upper-case md5", head + std::string(32, 'A') + " unchanged a/B\n", "line 2: not"},
        {"no name", head + MD5_A + " unchanged\n", "line 2: not"},
        {"empty name", head + MD5_A + " unchanged \n", "line 2: not"},
        {"unknown answer", head + MD5_A + " same a/B\n", "line 2: not"},
        {"empty id", head + MD5_A + " ids=1,,2 a/B\n", "line 2: not"},
        {"trailing comma", head + MD5_A + " ids=1, a/B\n", "line 2: not"},
        {"not a number", head + MD5_A + " ids=1x a/B\n", "line 2: not"},
        {"past 32 bits", head + MD5_A + " ids=2147483648 a/B\n", "line 2: not"},
    };
    // Only the start of the error is compared. In "past 32 bits" the id 2147483648 is one more
    // than the largest int32_t, and the line is refused rather than the number wrapped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PreinstrumentedIndex index;
        std::string error;
        EXPECT_FALSE(parsePreinstrumentedIndex(c.text, &index, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(PreinstrumentedClasses, FindsByNameAndMd5AndClaimsEachOnce) {
    PreinstrumentedClasses classes(sample());
    EXPECT_TRUE(classes.namesClass("a/B"));
    EXPECT_FALSE(classes.namesClass("a/C"));
    EXPECT_EQ(classes.find("a/B", MD5_A.c_str()), 0);
    EXPECT_EQ(classes.find("a/B", MD5_B.c_str()), 3);   // another version of it
    EXPECT_EQ(classes.find("Top", MD5_B.c_str()), -1);  // its jar changed
    EXPECT_EQ(classes.firstOf("a/B"), 0);
    EXPECT_EQ(classes.firstOf("a/C"), -1);

    // Starts with an id already in it to show that claim appends: the 1 stays in front of the
    // three ids of entry 0. The second claim returns false and adds nothing, so the size stays 4.
    std::vector<int32_t> ids{1};
    EXPECT_TRUE(classes.claim(0, &ids));
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 5, -7, 2147483647}));
    EXPECT_FALSE(classes.claim(0, &ids));
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_TRUE(classes.claim(3, &ids));  // each version on its own
    EXPECT_EQ(ids.back(), 9);
}

TEST(PreinstrumentedClasses, ManyThreadsClaimingGetTheIdsOnce) {
    PreinstrumentedIndex index;
    index.prefix = PREFIX;
    // Class i carries the single id i, so an id found later tells which class it was claimed from.
    for (int i = 0; i < 200; ++i)
        index.classes.push_back(instrumented("c" + std::to_string(i), MD5_A, {i}));
    PreinstrumentedClasses classes(index);
    std::vector<std::vector<int32_t>> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            // Every thread tries every class but writes only to its own list, which leaves the
            // claims inside classes as the one thing the threads contend for.
            for (size_t i = 0; i < classes.size(); ++i) classes.claim(i, &got[t]);
        });
    }
    for (auto& t : threads) t.join();
    std::vector<int> seen(200, 0);
    for (const auto& ids : got) {
        for (int32_t id : ids) seen[static_cast<size_t>(id)]++;
    }
    // A count of 0 would be a claim that got lost, a count of 2 one that two threads both won.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << i;
}

TEST(PreinstrumentedClasses, ClassNamesOfSignatures) {
    // Only a signature of the form L...; with something between gives a name. Arrays, primitives,
    // a missing semicolon and the dot of a hidden class give an empty string, as does a null
    // pointer.
    const struct {
        const char* signature;
        const char* name;
    } cases[] = {
        {"La/B;", "a/B"},
        {"LTop;", "Top"},
        {"La/B$1;", "a/B$1"},
        {"[La/B;", ""},
        {"I", ""},
        {"L;", ""},
        {"La/B.0x0000000800c01000;", ""},  // hidden
        {"La/B", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(classNameOfSignature(c.signature), c.name) << c.signature;
    EXPECT_EQ(classNameOfSignature(nullptr), "");
}

// Looks at the start of the name only, so java/a/B is refused although a/B is in the index. The
// empty name passes this filter.
bool notCore(const char* name) { return std::string(name).rfind("java/", 0) != 0; }

TEST(PreinstrumentedClasses, LoadedBeforeTheHookAreCountedAndClaimedInIndexOrder) {
    PreinstrumentedClasses classes(sample());
    std::vector<int32_t> byHook;
    // Claims the second version of a/B. The loaded classes are known by name alone, so a/B is
    // looked up as its first version, entry 0, which is still free.
    classes.claim(3, &byHook);  // the hook saw this one first
    // Loaded in another order, one of them twice (two loaders), plus classes
    // the hook would not have handled and some outside the index.
    const std::vector<std::string> loaded{"Top", "java/lang/Object", "",    "a/B$1 with blank",
                                          "a/B", "x/Other",          "a/B", "java/a/B"};
    LoadedBeforeHook outcome = claimLoadedClasses(&classes, loaded, &notCore);
    // Of the eight names the two under java/ and the empty one drop out, which leaves five.
    // x/Other is not in the index, so four are preinstrumented; a/B counts twice there, but its
    // ids are handed out once.
    EXPECT_EQ(outcome.selected, 5u);
    EXPECT_EQ(outcome.preinstrumented, 4u);
    EXPECT_EQ(outcome.ids, (std::vector<int32_t>{5, -7, 2147483647}));  // a/B's first version
    // Nothing left for a second look.
    EXPECT_TRUE(claimLoadedClasses(&classes, loaded, &notCore).ids.empty());
    // Without an index only the count.
    LoadedBeforeHook none = claimLoadedClasses(nullptr, loaded, &notCore);
    // The count of selected classes does not depend on the index, so it is the same with a null
    // one.
    EXPECT_EQ(none.selected, 5u);
    EXPECT_EQ(none.preinstrumented, 0u);
    EXPECT_TRUE(none.ids.empty());
}

}  // namespace
