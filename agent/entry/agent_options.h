// The options of a run: the options string given after the library's name,
// and the settings read from it and the system properties.
#pragma once

#include <jvmti.h>

#include <string>

#include "base/options.h"

// The options string (may be null); taken before anything else at load.
void setAgentOptionsText(const char* options);
// The options string, split.
const ParsedAgentOptions& agentOptions();

// A property's value, or else the options string's. The property wins; the
// value then tells the option's value it hid, if any.
OptionValue lookUpOption(jvmtiEnv* jvmti, const char* name);

// Reports what the options string could not take (and the list of options
// when asked for or when a name is unknown), reads every option in the order
// of the table, says what the reading has to say, and stores the prop*
// settings.
void readStartSettings(jvmtiEnv* jvmti);
