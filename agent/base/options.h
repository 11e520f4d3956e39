// The agent's options string (-agentpath:<library>=name=value,name=value):
// the same names as the system properties, which win over it.
#pragma once

#include <string>
#include <vector>

struct AgentOptionInfo {
    const char* name;
    const char* meaning;
};

// Every option the agent knows, in the order the help lists them.
const std::vector<AgentOptionInfo>& knownAgentOptions();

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
// A comma cannot be part of a value: a piece without '=' after a name=value
// piece is taken for the rest of that value, and both are refused. Empty
// pieces are skipped; a null or empty text gives nothing.
ParsedAgentOptions parseAgentOptions(const char* text);

// The list the help prints: a heading line, then one line per option.
std::vector<std::string> agentOptionsHelp();
