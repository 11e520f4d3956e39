#include "entry/agent_options.h"

#include <string>

#include "base/output.h"
#include "base/settings.h"
#include "cache/cache_rules.h"
#include "entry/hook_start.h"
#include "java/errors.h"

namespace {

const ParsedAgentOptions& parsedOnce(const char* text) {
    static const auto& parsed = *new ParsedAgentOptions(parseAgentOptions(text));
    return parsed;
}

// What the options string could not take, and the list of options when
// asked for or when a name is unknown: at every verbosity.
void reportOptionProblems() {
    for (const auto& line : agentOptions().problems) agent_puts(line.c_str());
    if (agentOptions().showHelp) {
        for (const auto& line : agentOptionsHelp()) agent_puts(line.c_str());
    }
}

// The options' part of the settings of the run.
void store(const AgentSettings& s) { static_cast<AgentSettings&>(startSettings()) = s; }

}  // namespace

void setAgentOptionsText(const char* options) { parsedOnce(options); }

const ParsedAgentOptions& agentOptions() { return parsedOnce(nullptr); }

OptionValue lookUpOption(jvmtiEnv* jvmti, const char* name) {
    OptionValue v;
    char* value = nullptr;
    jvmtiError err = jvmti->GetSystemProperty(name, &value);
    const std::string* option = agentOptions().find(name);
    if (err == JVMTI_ERROR_NONE) {
        v.text = value;
        if (option != nullptr && value != nullptr && *option != value) v.hidden = option;
    } else if (err == JVMTI_ERROR_NOT_AVAILABLE && option != nullptr) {
        v.text = keepForProcess(*option);
        err = JVMTI_ERROR_NONE;
    }
    v.error = static_cast<int>(err);
    return v;
}

void readStartSettings(jvmtiEnv* jvmti) {
    reportOptionProblems();
    ReadSettings read =
        readAgentSettings([&](const char* name) { return lookUpOption(jvmti, name); });
    for (const OptionReport& r : read.reports) {
        if (r.jvmtiError != 0) {
            check_jvmti_error(jvmti, static_cast<jvmtiError>(r.jvmtiError), r.text.c_str());
        } else {
            agent_puts(r.text.c_str());
        }
    }
    AgentSettings& s = read.settings;
    if (s.propCachePath != nullptr && !cacheRootHoldsAnEntry(s.propCachePath)) {
        agent_printf(
            "The class cache path is too long to hold any class: %s; the program goes on without "
            "the class cache\n",
            s.propCachePath);
        s.propCachePath = nullptr;
    }
    store(s);
}
