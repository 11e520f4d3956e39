// Connecting to the instrumentation server and applying its configuration.
#pragma once

#include <optional>
#include <string>

#include "link/link_failure.h"
#include "link/protocol.h"

// Opens gSocket to host:port and performs the handshake, which sets
// cfgHostId. The failure, if any; the caller decides what it means.
std::optional<LinkFailure> bciConnect(const char* host, const char* port, const char* clientName);
// Reads the configuration block from gSocket and applies it.
std::optional<LinkFailure> bciConfigure();

// Reads the configuration block from s, derives the class cache prefix and
// stores both into the settings. Stores nothing when it fails.
std::optional<LinkFailure> configureFrom(ServerChannel* s);

// Stores a configuration and its cache prefix into the cfg* settings and
// classCachePrefix. The strings stay valid until the process ends, also when
// a later call replaces them.
void storeConfiguration(const Configuration& config, const std::string& cachePrefix);
