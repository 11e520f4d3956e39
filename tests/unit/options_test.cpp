/*
 * Checks how the agent's option string is split into known name and value pairs, what is refused,
 * and the help text. parseAgentOptions() cuts at commas, then at the first '=', and returns the
 * accepted values, the problem messages and a flag for showing help. Bad pieces do not stop the
 * parse, so valid options beside them still count. The parser and the help are both checked
 * against the names in knownAgentOptions().
 */
#include "base/options.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// A null text is a valid input and gives the same result as an empty one. problems is the number
// of messages expected, not their text, which a later test compares.
struct OptionsCase {
    const char* name;
    const char* text;
    Values values;
    size_t problems;
    bool help;
};

TEST(AgentOptions, SplitAtCommasIntoKnownNames) {
    // A piece without '=' after an accepted option is taken as the rest of a value that held a
    // comma. That option is then withdrawn, since "/a" from "/a,b" would be a wrong path, and
    // further such pieces add no second message. The word help is the exception. An unknown name,
    // or a bare word with no option before it, also asks for the help.
    const OptionsCase cases[] = {
        {"null", nullptr, {}, 0, false},
        {"empty", "", {}, 0, false},
        {"three",
         "collector-host=h,collector-port=4711,agent-cache-path=/c",
         {{"collector-host", "h"}, {"collector-port", "4711"}, {"agent-cache-path", "/c"}},
         0,
         false},
        {"empty pieces skipped", ",collector-host=h,,", {{"collector-host", "h"}}, 0, false},
        {"split at the first =", "client-name=a=b", {{"client-name", "a=b"}}, 0, false},
        {"empty value kept", "agent-cache-path=", {{"agent-cache-path", ""}}, 0, false},
        {"backslashes are plain",
         "agent-cache-path=C:\\c\\",
         {{"agent-cache-path", "C:\\c\\"}},
         0,
         false},
        {"help alone", "help", {}, 0, true},
        {"help among others", "collector-host=h,help", {{"collector-host", "h"}}, 0, true},
        {"unknown name: the list",
         "colector-host=h,collector-port=1",
         {{"collector-port", "1"}},
         1,
         true},
        {"names are case-sensitive", "Collector-Host=h", {}, 1, true},
        {"no = at the start", "verbose", {}, 1, true},
        // A comma in a value: the rest comes as pieces without '='.
        {"comma in a value refused",
         "agent-cache-path=/a,b,collector-host=h",
         {{"collector-host", "h"}},
         1,
         false},
        {"two commas, one refusal", "client-name=a,b,c", {}, 1, false},
        {"help after a value is help", "client-name=a,help", {{"client-name", "a"}}, 0, true},
        {"every option",
         "agent-verbose=1,agent-timeout=5,agent-output=stderr,client-name=n",
         {{"agent-verbose", "1"},
          {"agent-timeout", "5"},
          {"agent-output", "stderr"},
          {"client-name", "n"}},
         0,
         false},
    };
    for (const auto& c : cases) {
        const ParsedAgentOptions parsed = parseAgentOptions(c.text);
        EXPECT_EQ(parsed.values, c.values) << c.name;
        EXPECT_EQ(parsed.problems.size(), c.problems) << c.name;
        EXPECT_EQ(parsed.showHelp, c.help) << c.name;
    }
}

TEST(AgentOptions, LaterValueWinsAndAbsentIsNull) {
    const ParsedAgentOptions parsed = parseAgentOptions("collector-port=1,collector-port=2");
    // An assertion and not an expectation, because the next line dereferences the pointer.
    ASSERT_NE(parsed.find("collector-port"), nullptr);
    EXPECT_EQ(*parsed.find("collector-port"), "2");
    EXPECT_EQ(parsed.find("collector-host"), nullptr);
}

TEST(AgentOptions, ProblemsNameThePieceAndTheWayOut) {
    EXPECT_EQ(parseAgentOptions("bogus=1").problems,
              std::vector<std::string>{"quv-agent: unknown agent option \"bogus\"; ignored."});
    EXPECT_EQ(parseAgentOptions("agent-cache-path=/a,b").problems,
              std::vector<std::string>{
                  "quv-agent: agent option agent-cache-path=/a,b refused: a value in the agent "
                  "options cannot hold a comma; give it as -Dagent-cache-path=... instead."});
}

TEST(AgentOptions, HelpListsEveryKnownNameOnALineOfItsOwn) {
    const std::vector<std::string> help = agentOptionsHelp();
    const auto& known = knownAgentOptions();
    ASSERT_EQ(help.size(), known.size() + 2);  // a heading, the options, help
    for (size_t i = 0; i < known.size(); ++i) {
        // rfind with position 0 tests whether the line starts with the text. The space after the
        // name makes sure the whole name matched and not just the beginning of a longer one; index
        // i + 1 skips the heading.
        EXPECT_EQ(help[i + 1].rfind(std::string("  ") + known[i].name + " ", 0), 0u) << help[i + 1];
        // Every name the help lists is taken by the parser.
        const std::string text = std::string(known[i].name) + "=x";
        EXPECT_TRUE(parseAgentOptions(text.c_str()).problems.empty()) << known[i].name;
    }
    // These names must stay known, because users may already pass them. The list may hold more, as
    // nothing here limits its size.
    for (const char* name : {"collector-host", "collector-port", "agent-verbose",
                             "agent-cache-path", "client-name", "agent-timeout", "agent-output"}) {
        bool listed = false;
        // Wrapped in a std::string so that the characters are compared; two char pointers would
        // compare by address.
        for (const auto& o : known) listed = listed || std::string(o.name) == name;
        EXPECT_TRUE(listed) << name;
    }
}

}  // namespace
