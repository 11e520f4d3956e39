#include "base/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hints.h"
#include "base/output.h"
#include "base/version.h"
#include "platform/files.h"
#include "platform/os.h"

namespace {

std::string printed(const char* format, ...) QUV_PRINTF_FORMAT;
std::string printed(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

void say(std::vector<OptionReport>& reports, std::string line) {
    reports.push_back({0, std::move(line)});
}

std::string context(const OptionRow& row) {
    return std::string("GetSystemProperty (") + row.name + ")";
}

void echoHidden(const OptionRow& row, const OptionValue& v, const AgentSettings& s,
                std::vector<OptionReport>& reports) {
    if (v.hidden != nullptr && s.propVerbose > 0) {
        say(reports, printed("Property: %s=%s of the agent options not taken: -D%s wins", row.name,
                             v.hidden->c_str(), row.name));
    }
}

// The common reading: an error other than "not given" reported, an echo at
// level 1. True when there is a value.
bool taken(const OptionRow& row, const OptionValue& v, const AgentSettings& s,
           std::vector<OptionReport>& reports, bool required = false) {
    if (v.error != 0) {
        if (required || v.error != OPTION_NOT_GIVEN) reports.push_back({v.error, context(row)});
        if (required && v.error == OPTION_NOT_GIVEN) {
            say(reports, printed("quv-agent: %s is not set: give -D%s=... or %s=... in the agent "
                                 "options.",
                                 row.name, row.name, row.name));
        }
        return false;
    }
    if (s.propVerbose > 0) say(reports, printed("Property: %s=%s", row.name, v.text));
    echoHidden(row, v, s, reports);
    return true;
}

void parseVerbose(const OptionRow& row, const OptionValue& v, AgentSettings& s,
                  std::vector<OptionReport>& reports) {
    if (v.error == OPTION_NOT_GIVEN) {
        s.propVerbose = 0;
        say(reports, "agent-verbose property not specified, going silent.");
        return;
    }
    if (v.error != 0) reports.push_back({v.error, context(row)});
    if (v.error != 0 || v.text == nullptr) {
        s.propVerbose = 0;  // unreadable and no text: silent
        return;
    }
    s._propVerbose = v.text;
    s.propVerbose = atoi(v.text);
    say(reports, printed("Property: agent-verbose=%d", s.propVerbose));
    echoHidden(row, v, s, reports);
    if (s.propVerbose > 0) say(reports, printed("quv-agent version %s", agentVersion()));
}

void parseHost(const OptionRow& row, const OptionValue& v, AgentSettings& s,
               std::vector<OptionReport>& reports) {
    if (taken(row, v, s, reports, true)) s.propHost = v.text;
}

void parsePort(const OptionRow& row, const OptionValue& v, AgentSettings& s,
               std::vector<OptionReport>& reports) {
    if (taken(row, v, s, reports, true)) s.propPort = v.text;
}

void parseClientName(const OptionRow& row, const OptionValue& v, AgentSettings& s,
                     std::vector<OptionReport>& reports) {
    s.propClientName = taken(row, v, s, reports) ? v.text : const_cast<char*>("no-name");
}

// The shell leaves a '~' in -Dagent-cache-path=~/x as it is.
char* expandedHome(char* path, const AgentSettings& s, std::vector<OptionReport>& reports) {
    if (path[0] != '~') return path;
    bool expanded = false;
    const std::string home = expandHome(path, homeDirectory(), &expanded);
    if (!expanded) {
        say(reports, printed("quv-agent: agent-cache-path %s taken literally, relative to the "
                             "working directory",
                             path));
        return path;
    }
    if (s.propVerbose > 0) {
        say(reports, printed("quv-agent: agent-cache-path %s taken as %s (the home directory)",
                             path, home.c_str()));
    }
    return keepForProcess(home);
}

void parseCachePath(const OptionRow& row, const OptionValue& v, AgentSettings& s,
                    std::vector<OptionReport>& reports) {
    // An empty path would put the cache at the file system's root: no cache.
    if (!taken(row, v, s, reports) || v.text == nullptr || v.text[0] == '\0') return;
    // The root in the form the file layer takes (on Windows: absolute,
    // UTF-8). None when it cannot be had.
    const std::string root = files::rootFromProperty(expandedHome(v.text, s, reports));
    if (!root.empty()) s.propCachePath = keepForProcess(root);
}

// The largest time-out whose milliseconds a wait can still count.
constexpr long MAX_TIMEOUT_SECONDS = 2147483;

// Whole seconds, 0 for no limit. Anything else is reported and the default stays.
void parseTimeout(const OptionRow& row, const OptionValue& v, AgentSettings& s,
                  std::vector<OptionReport>& reports) {
    if (!taken(row, v, s, reports) || v.text == nullptr) return;
    const char* text = v.text;
    char* end = const_cast<char*>(text);
    errno = 0;
    long seconds = text[0] >= '0' && text[0] <= '9' ? strtol(text, &end, 10) : -1;
    if (*end != '\0' || errno != 0 || seconds < 0 || seconds > MAX_TIMEOUT_SECONDS) {
        say(reports, printed("ERROR: agent-timeout=%s is not a number of seconds from 0 to %ld; "
                             "using %d.",
                             text, MAX_TIMEOUT_SECONDS, static_cast<int>(s.propTimeout)));
        return;
    }
    s.propTimeout = static_cast<int32_t>(seconds);
}

void parseOnServerLoss(const OptionRow& row, const OptionValue& v, AgentSettings& s,
                       std::vector<OptionReport>& reports) {
    if (!taken(row, v, s, reports) || v.text == nullptr) return;
    if (strcmp(v.text, "exit") == 0) {
        s.propOnServerLoss = ServerLossMode::Exit;
    } else if (strcmp(v.text, "continue") == 0) {
        s.propOnServerLoss = ServerLossMode::Continue;
    } else {
        say(reports, printed("ERROR: agent-on-server-loss=%s is neither exit nor continue; using "
                             "exit.",
                             v.text));
    }
}

void parseHookStart(const OptionRow& row, const OptionValue& v, AgentSettings& s,
                    std::vector<OptionReport>& reports) {
    if (taken(row, v, s, reports)) s.propHookStart = v.text;
}

void parsePreinstrumented(const OptionRow& row, const OptionValue& v, AgentSettings& s,
                          std::vector<OptionReport>& reports) {
    if (taken(row, v, s, reports)) s.propPreinstrumented = v.text;
}

// Chosen before the banner (see entry/output_target.h): here only echoed.
void parseOutput(const OptionRow& row, const OptionValue& v, AgentSettings& s,
                 std::vector<OptionReport>& reports) {
    if (v.error != 0 || v.text == nullptr) return;
    s.propOutput = v.text;
    if (s.propVerbose > 0) say(reports, printed("Property: %s=%s", row.name, v.text));
}

}  // namespace

const std::vector<OptionRow>& knownAgentOptions() {
    static const auto& known = *new std::vector<OptionRow>{
        {"collector-host", "instrumentation server host", 1, parseHost},
        {"collector-port", "its port (number or service name)", 4, parsePort},
        {"agent-verbose", "0 silent, 1 phases and one line per class, 2 details, 3 traces", 0,
         parseVerbose},
        {"agent-cache-path", "root of the on-disk cache of server answers (none if absent)", 2,
         parseCachePath},
        {"client-name", "name sent in the handshake (default no-name)", 3, parseClientName},
        {"agent-timeout", "seconds to wait for the server in any one step, 0 for ever (default 60)",
         5, parseTimeout},
        {"agent-on-server-loss",
         "exit (default): a missing or failing server ends the program; continue: it runs on "
         "without instrumentation",
         6, parseOnServerLoss},
        {"agent-output", "where the agent's lines go: stdout (default), stderr or a file path", 9,
         parseOutput},
        {"agent-hook-start",
         "onload (default) or vminit: the class hook on at VMInit keeps an AOT cache", 7,
         parseHookStart},
        {"agent-preinstrumented", "index of a class path exported by quv-cache export", 8,
         parsePreinstrumented},
    };
    return known;
}

ReadSettings readAgentSettings(const std::function<OptionValue(const char* name)>& lookUp) {
    std::vector<const OptionRow*> rows;
    for (const OptionRow& row : knownAgentOptions()) rows.push_back(&row);
    std::stable_sort(rows.begin(), rows.end(), [](const OptionRow* a, const OptionRow* b) {
        return a->readOrder < b->readOrder;
    });
    ReadSettings read;
    for (const OptionRow* row : rows)
        row->parse(*row, lookUp(row->name), read.settings, read.reports);
    return read;
}

// Searching backwards lets the last of several equal names win. The pointer leads into values, so
// it holds only while this object lives and values is not changed.
const std::string* ParsedAgentOptions::find(const std::string& name) const {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (it->first == name) return &it->second;
    }
    return nullptr;
}

namespace {

bool isKnown(const std::string& name) {
    const auto& known = knownAgentOptions();
    return std::any_of(known.begin(), known.end(),
                       [&](const OptionRow& o) { return name == o.name; });
}

// name without the blanks around it ("a=1, collector-port=4711").
std::string withoutBlanks(const std::string& name) {
    const size_t first = name.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return name.substr(first, name.find_last_not_of(" \t") - first + 1);
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece. The
// caller relies on them to see where a value ends.
std::vector<std::string> splitAtCommas(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        pieces.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) return pieces;
        start = comma + 1;
    }
}

}  // namespace

ParsedAgentOptions parseAgentOptions(const char* text) {
    ParsedAgentOptions parsed;
    if (text == nullptr) return parsed;
    const std::vector<std::string> pieces = splitAtCommas(text);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        const std::string name = withoutBlanks(piece.substr(0, eq));
        if (name == "help") {
            parsed.showHelp = true;
            continue;
        }
        if (eq == std::string::npos) {
            parsed.problems.push_back("quv-agent: agent option \"" + piece +
                                      "\" is not name=value; ignored.");
            parsed.showHelp = true;
            continue;
        }
        // The pieces without '=' that follow belong to this value.
        std::string value = piece.substr(eq + 1);
        bool comma = false;
        while (i + 1 < pieces.size() && !pieces[i + 1].empty() &&
               pieces[i + 1].find('=') == std::string::npos &&
               withoutBlanks(pieces[i + 1]) != "help") {
            value += "," + pieces[++i];
            comma = true;
        }
        if (!isKnown(name)) {
            parsed.problems.push_back("quv-agent: unknown agent option \"" + name + "\"; ignored.");
            parsed.showHelp = true;
        } else if (comma) {
            parsed.problems.push_back("quv-agent: agent option " + name + "=" + value +
                                      " refused: a value in the agent options cannot hold a "
                                      "comma; give it as -D" +
                                      name + "=... instead.");
        } else {
            parsed.values.emplace_back(name, value);
        }
    }
    return parsed;
}

std::vector<std::string> agentOptionsHelp() {
    std::vector<std::string> lines{
        "quv-agent options (-agentpath:<library>=name=value,...; -Dname=value wins):"};
    // The meanings start in one column, after the longest name.
    size_t width = 0;
    for (const auto& o : knownAgentOptions()) width = std::max(width, strlen(o.name));
    auto line = [&](const std::string& name, const char* meaning) {
        return "  " + name + std::string(std::max(width, name.size()) + 2 - name.size(), ' ') +
               meaning;
    };
    for (const auto& o : knownAgentOptions()) lines.push_back(line(o.name, o.meaning));
    lines.push_back(line("help", "this list"));
    return lines;
}
