/*
 * Opens the server connection, then turns the configuration read from it into settings. bciConnect
 * has to run before bciConfigure: it sets gSocket and the cfgHostId that configureFrom hands to
 * readConfiguration. The cache prefix is derived from the working set and database id before any
 * setting is stored.
 */
#include "entry/connect.h"

#include <cstdio>

#include "base/output.h"
#include "base/settings.h"
#include "cache/cache_rules.h"
#include "link/connection.h"

void bciConnect(const char* host, const char* port, const char* clientName) {
    gSocket = openServerStream(host, port);
    const std::string h = host != nullptr ? host : "";
    // A host with a colon, such as an IPv6 literal, is bracketed to keep the port apart: ::1 and
    // 80 give [::1]:80, localhost gives localhost:80.
    const std::string peer = (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" +
                             (port != nullptr ? port : "");
    cfgHostId = performHandshake(gSocket, clientName, peer.c_str());
}

void bciConfigure() { configureFrom(gSocket); }

void configureFrom(ServerChannel* s) {
    const Configuration c = readConfiguration(s, cfgHostId);
    const std::string text = c.workingSet + "/" + c.structDbId;
    if (propVerbose > 0) agent_printf("Computing class cache prefix from: %s\n", text.c_str());
    const std::string prefix = classCachePrefixOf(c.workingSet, c.structDbId);
    if (propVerbose > 0) agent_printf("Class cache prefix: %s\nConfig done.\n", prefix.c_str());
    storeConfiguration(c, prefix);
}

void storeConfiguration(const Configuration& c, const std::string& cachePrefix) {
    cfgSkipCoreClasses = c.skipCoreClasses;
    cfgCaptureExceptions = c.captureExceptions;
    cfgHostBits = c.hostBits;
    cfgWorkingSet = keepForProcess(c.workingSet);
    cfgStructDbId = keepForProcess(c.structDbId);
    classCachePrefix = keepForProcess(cachePrefix);
}
