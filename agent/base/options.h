// The agent's options: one table of every name the agent takes, as a system
// property (-Dname=value) or in the options string
// (-agentpath:<library>=name=value,name=value), the property winning; and the
// one function that reads them all into the settings of a run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/settings.h"

// A value as the VM and the options string give it.
struct OptionValue {
    // 0 when found; else the JVMTI error of the property's lookup
    // (98, JVMTI_ERROR_NOT_AVAILABLE: given nowhere).
    int error = 98;
    char* text = nullptr;
    // The options string's value that a property of the same name hid.
    const std::string* hidden = nullptr;
};
constexpr int OPTION_NOT_GIVEN = 98;

// One thing the reading has to say, in order: a line for the agent's
// output, or a JVMTI error to report as check_jvmti_error does.
struct OptionReport {
    int jvmtiError = 0;  // non-zero: report it with text as the context
    std::string text;
};

struct OptionRow;
// Takes one option's value into the settings; says what it has to say.
using OptionParse = void (*)(const OptionRow& row, const OptionValue& value, AgentSettings& into,
                             std::vector<OptionReport>& reports);

struct OptionRow {
    const char* name;
    const char* meaning;  // the help line
    // The order in which the options are read (and echoed): agent-verbose
    // first, since it gates the other echoes.
    int readOrder;
    // Reads the value; the default is AgentSettings' own.
    OptionParse parse;
};

// Every option the agent knows, in the order the help lists them.
const std::vector<OptionRow>& knownAgentOptions();
using AgentOptionInfo = OptionRow;

struct ReadSettings {
    AgentSettings settings;
    std::vector<OptionReport> reports;  // the echoes and the problems, in order
};

// Reads every option of the table through lookUp, in read order.
ReadSettings readAgentSettings(const std::function<OptionValue(const char* name)>& lookUp);

struct ParsedAgentOptions {
    // name=value of the known names, in the order given; a later one of the
    // same name replaces an earlier one.
    std::vector<std::pair<std::string, std::string>> values;
    // One line for each piece that was not taken (an unknown name, a value
    // holding a comma, a piece without '='), as printed.
    std::vector<std::string> problems;
    // "help" was given, or a name the agent does not know: print the list.
    bool showHelp = false;

    // The value given for name, or null.
    const std::string* find(const std::string& name) const;
};

// Splits text at each comma into name=value pieces (split at the first '=').
// Blanks around a name are dropped; a value is taken as it is. A comma cannot be part of a value: a
// piece without '=' after a name=value piece is taken for the rest of that
// value, and both are refused. Empty pieces are skipped; a null or empty
// text gives nothing.
ParsedAgentOptions parseAgentOptions(const char* text);

// The list the help prints: a heading line, then one line per option.
std::vector<std::string> agentOptionsHelp();
