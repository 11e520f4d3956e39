/*
 * Turns option text into settings in two steps and checks each one. The first group of tests hands
 * strings to parseAgentOptions, compares the values, the problems and the help flag, and holds the
 * help text against the table of known names. The second group gives readAgentSettings a lookup
 * made by FakeOptions, whose maps decide whether a name yields an error, a text or nothing, and
 * which records the names in the order they are asked. The settings come back together with
 * reports, which linesOf flattens so that one comparison covers a whole read.
 */
#include "base/options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// The values are compared as an ordered list, so they stand in the order of the text. problems is
// only a count here; the wording is compared in ProblemsNameThePieceAndTheWayOut.
struct OptionsCase {
    const char* name;
    const char* text;
    Values values;
    size_t problems;
    bool help;
};

TEST(AgentOptions, SplitAtCommasIntoKnownNames) {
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
        {"blanks around names, not values",
         " collector-host =h, collector-port=\t1 ,\thelp ",
         {{"collector-host", "h"}, {"collector-port", "\t1 "}},
         0,
         true},
        {"every option",
         "agent-verbose=1,agent-timeout=5,agent-output=stderr,client-name=n",
         {{"agent-verbose", "1"},
          {"agent-timeout", "5"},
          {"agent-output", "stderr"},
          {"client-name", "n"}},
         0,
         false},
    };
    // An unknown name adds a problem and turns showHelp on, while a refused comma adds a problem
    // and leaves it off. In "agent-cache-path=/a,b,collector-host=h" the piece b has no '=', so
    // agent-cache-path is missing from the values altogether, yet collector-host after it still
    // counts. "client-name=a,b,c" has two such pieces and still gives one problem.
    for (const auto& c : cases) {
        const ParsedAgentOptions parsed = parseAgentOptions(c.text);
        EXPECT_EQ(parsed.values, c.values) << c.name;
        EXPECT_EQ(parsed.problems.size(), c.problems) << c.name;
        EXPECT_EQ(parsed.showHelp, c.help) << c.name;
    }
}

TEST(AgentOptions, LaterValueWinsAndAbsentIsNull) {
    const ParsedAgentOptions parsed = parseAgentOptions("collector-port=1,collector-port=2");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(parsed.find("collector-port"), nullptr);
    EXPECT_EQ(*parsed.find("collector-port"), "2");
    EXPECT_EQ(parsed.find("collector-host"), nullptr);
}

TEST(AgentOptions, ProblemsNameThePieceAndTheWayOut) {
    EXPECT_EQ(parseAgentOptions("bogus=1").problems,
              std::vector<std::string>{"quv-agent: unknown agent option \"bogus\"; ignored."});
    // The message shows the value joined up again as /a,b, the way it was typed, not the two
    // pieces it was split into.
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
        // rfind with position 0 matches only at the start of the line. The blank after the name
        // keeps a longer name with the same beginning from passing for it.
        EXPECT_EQ(help[i + 1].rfind(std::string("  ") + known[i].name + " ", 0), 0u) << help[i + 1];
        // Every name the help lists is taken by the parser.
        const std::string text = std::string(known[i].name) + "=x";
        // The value x is no port and no number of seconds, but the parser judges names only; a bad
        // value is found later, when the settings are read.
        EXPECT_TRUE(parseAgentOptions(text.c_str()).problems.empty()) << known[i].name;
    }
    // The loop above walks the table itself and cannot notice a name that has gone from it, so
    // these names are spelled out.
    for (const char* name : {"collector-host", "collector-port", "agent-verbose",
                             "agent-cache-path", "client-name", "agent-timeout", "agent-output"}) {
        bool listed = false;
        for (const auto& o : known) listed = listed || std::string(o.name) == name;
        EXPECT_TRUE(listed) << name;
    }
}

}  // namespace

namespace {

// A lookup over fixed values: a name not in the map is given nowhere.
struct FakeOptions {
    std::map<std::string, std::string> values;
    // An error here wins over a text in values for the same name.
    std::map<std::string, int> errors;
    std::vector<std::string> asked;

    ReadSettings read() {
        // The lookup holds this object by pointer and also writes to asked, so a second read() on
        // the same object would add its names after those of the first.
        return readAgentSettings([this](const char* name) {
            asked.push_back(name);
            OptionValue v;
            auto e = errors.find(name);
            auto it = values.find(name);
            if (e != errors.end()) {
                v.error = e->second;
            } else if (it != values.end()) {
                v.error = 0;
                // Points into the map's own string, not at a copy: the text is good only while
                // this object lives and the entry is left alone.
                v.text = &it->second[0];
            }
            // For a name in neither map v keeps its default error, which the tests below see
            // reported as JVMTI 98.
            return v;
        });
    }
};

// A nonzero error code is put in front of the text, so a wrong code fails the comparison just as a
// wrong text does.
std::vector<std::string> linesOf(const ReadSettings& r) {
    std::vector<std::string> lines;
    for (const auto& report : r.reports)
        lines.push_back(report.jvmtiError != 0
                            ? "JVMTI " + std::to_string(report.jvmtiError) + " " + report.text
                            : report.text);
    return lines;
}

TEST(AgentSettingsRead, EveryOptionInReadOrderWithItsEcho) {
    FakeOptions o;
    o.values = {{"agent-verbose", "1"},     {"collector-host", "h"},
                {"collector-port", "4711"}, {"client-name", "me"},
                {"agent-timeout", "5"},     {"agent-on-server-loss", "continue"}};
    const ReadSettings r = o.read();
    // The map iterates in alphabetical order, so this order can only come from readAgentSettings.
    // Names that are given nowhere are asked for as well.
    EXPECT_EQ(o.asked, (std::vector<std::string>{
                           "agent-verbose", "collector-host", "agent-cache-path", "client-name",
                           "collector-port", "agent-timeout", "agent-on-server-loss",
                           "agent-hook-start", "agent-preinstrumented", "agent-output"}));
    // Six of the ten names are given and each is echoed once; the version line comes right after
    // the echo of agent-verbose. The other four leave no line, not even agent-cache-path, whose
    // setting stays null.
    EXPECT_EQ(linesOf(r), (std::vector<std::string>{
                              "Property: agent-verbose=1",
                              std::string("quv-agent version ") + QUV_VERSION,
                              "Property: collector-host=h",
                              "Property: client-name=me",
                              "Property: collector-port=4711",
                              "Property: agent-timeout=5",
                              "Property: agent-on-server-loss=continue",
                          }));
    EXPECT_EQ(r.settings.propVerbose, 1);
    EXPECT_STREQ(r.settings.propHost, "h");
    EXPECT_STREQ(r.settings.propPort, "4711");
    EXPECT_STREQ(r.settings.propClientName, "me");
    EXPECT_EQ(r.settings.propCachePath, nullptr);
    EXPECT_EQ(r.settings.propTimeout, 5);
    EXPECT_EQ(r.settings.propOnServerLoss, ServerLossMode::Continue);
}

// What is not given, not readable or not valid: reported, and the default stays.
TEST(AgentSettingsRead, ProblemsAndDefaults) {
    FakeOptions o;
    // Both texts are near misses: 1.5 is not a whole number, and the mode is compared with its
    // case, so "Continue" is not "continue". Each falls back to the default that its report names.
    o.values = {{"agent-timeout", "1.5"}, {"agent-on-server-loss", "Continue"}};
    o.errors = {{"client-name", 112}};
    const ReadSettings r = o.read();
    // Without agent-verbose there is no version line. A missing collector-host or collector-port
    // gives two lines, the JVMTI error and the advice, while the unreadable client-name gives only
    // its error and keeps "no-name".
    EXPECT_EQ(linesOf(r),
              (std::vector<std::string>{
                  "agent-verbose property not specified, going silent.",
                  "JVMTI 98 GetSystemProperty (collector-host)",
                  "quv-agent: collector-host is not set: give -Dcollector-host=... or "
                  "collector-host=... in the agent options.",
                  "JVMTI 112 GetSystemProperty (client-name)",
                  "JVMTI 98 GetSystemProperty (collector-port)",
                  "quv-agent: collector-port is not set: give -Dcollector-port=... or "
                  "collector-port=... in the agent options.",
                  "ERROR: agent-timeout=1.5 is not a number of seconds from 0 to 2147483; using "
                  "60.",
                  "ERROR: agent-on-server-loss=Continue is neither exit nor continue; using exit.",
              }));
    EXPECT_EQ(r.settings.propVerbose, 0);
    EXPECT_EQ(r.settings.propHost, nullptr);
    EXPECT_STREQ(r.settings.propClientName, "no-name");
    EXPECT_EQ(r.settings.propTimeout, 60);
    EXPECT_EQ(r.settings.propOnServerLoss, ServerLossMode::Exit);
}

TEST(AgentSettingsRead, ServerLossModes) {
    for (const auto& [text, mode] : std::vector<std::pair<std::string, ServerLossMode>>{
             {"exit", ServerLossMode::Exit}, {"continue", ServerLossMode::Continue}}) {
        FakeOptions o;
        o.values = {{"agent-on-server-loss", text}};
        EXPECT_EQ(o.read().settings.propOnServerLoss, mode) << text;
    }
    // With nothing given the mode is exit, the same as when exit is asked for by name.
    FakeOptions none;
    EXPECT_EQ(none.read().settings.propOnServerLoss, ServerLossMode::Exit);
}

}  // namespace
