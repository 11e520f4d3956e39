/*
 * Opens the server link, then turns the server's configuration block into run settings. The
 * handshake yields the host id that the configuration read is given, so bciConnect has to succeed
 * before bciConfigure. Every step hands its failure straight back, and the configuration is stored
 * only once it was read whole.
 */
#include "entry/connect.h"

#include <cstdio>

#include "base/output.h"
#include "base/settings.h"
#include "cache/cache_rules.h"
#include "link/connection.h"

std::optional<LinkFailure> bciConnect(const char* host, const char* port, const char* clientName) {
    LinkResult<ServerChannel*> opened = openServerStream(host, port);
    if (!opened.ok()) return opened.failure();
    // Set before the handshake, so gSocket stays set even when the handshake fails.
    gSocket = opened.value();
    // A host with a colon gets brackets to keep it apart from the port: ::1 and 9000 give
    // [::1]:9000, localhost gives localhost:9000.
    const std::string h = host != nullptr ? host : "";
    const std::string peer = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" +
                             (port != nullptr ? port : "");
    LinkResult<int32_t> hostId = performHandshake(gSocket, clientName, peer.c_str());
    if (!hostId.ok()) return hostId.failure();
    startSettings().cfgHostId = hostId.value();
    return std::nullopt;
}

std::optional<LinkFailure> bciConfigure() { return configureFrom(gSocket); }

std::optional<LinkFailure> configureFrom(ServerChannel* s) {
    LinkResult<Configuration> read =
        readConfiguration(s, runSettings().cfgHostId, Configuration::of(runSettings()));
    if (!read.ok()) return read.failure();
    const Configuration& c = read.value();
    const std::string text = c.workingSet + "/" + c.structDbId;
    if (runSettings().propVerbose > 0)
        agent_printf("Computing class cache prefix from: %s\n", text.c_str());
    const std::string prefix = classCachePrefixOf(c.workingSet, c.structDbId);
    if (runSettings().propVerbose > 0)
        agent_printf("Class cache prefix: %s\nConfig done.\n", prefix.c_str());
    storeConfiguration(c, prefix);
    return std::nullopt;
}

void storeConfiguration(const Configuration& c, const std::string& cachePrefix) {
    RunSettings& s = startSettings();
    // Assigns only the ServerSwitches part; the strings follow as copies that outlive c.
    static_cast<ServerSwitches&>(s) = c;
    s.cfgWorkingSet = keepForProcess(c.workingSet);
    s.cfgStructDbId = keepForProcess(c.structDbId);
    s.classCachePrefix = keepForProcess(cachePrefix);
}
