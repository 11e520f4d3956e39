#include "base/options.h"

#include <algorithm>

const std::vector<AgentOptionInfo>& knownAgentOptions() {
    static const auto& known = *new std::vector<AgentOptionInfo>{
        {"collector-host", "instrumentation server host"},
        {"collector-port", "its port (number or service name)"},
        {"agent-verbose", "0 silent, 1 phases and one line per class, 2 details, 3 traces"},
        {"agent-cache-path", "root of the on-disk cache of server answers (none if absent)"},
        {"client-name", "name sent in the handshake (default no-name)"},
        {"agent-timeout",
         "seconds to wait for the server in any one step, 0 for ever (default 60)"},
        {"agent-output", "where the agent's lines go: stdout (default), stderr or a file path"},
        {"agent-hook-start",
         "onload (default) or vminit: the class hook on at VMInit keeps an AOT cache"},
        {"agent-preinstrumented", "index of a class path exported by quv-cache export"},
    };
    return known;
}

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
                       [&](const AgentOptionInfo& o) { return name == o.name; });
}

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
        const std::string name = piece.substr(0, eq);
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
               pieces[i + 1].find('=') == std::string::npos && pieces[i + 1] != "help") {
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
    size_t width = 0;
    for (const auto& o : knownAgentOptions()) width = std::max(width, std::string(o.name).size());
    auto line = [&](const std::string& name, const char* meaning) {
        return "  " + name + std::string(width + 2 - name.size(), ' ') + meaning;
    };
    for (const auto& o : knownAgentOptions()) lines.push_back(line(o.name, o.meaning));
    lines.push_back(line("help", "this list"));
    return lines;
}
