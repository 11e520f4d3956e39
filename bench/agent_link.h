// The agent connected to a benchmark server as Agent_OnLoad leaves it
// (silent, no cache), beside the floor's own connection to the same server:
// for the benchmarks that call the class hook in their own process.
#pragma once

#include <cstdio>
#include <string>

#include "base/settings.h"
#include "bench_server.h"
#include "entry/connect.h"
#include "floor.h"

namespace bench {

// Connects both; the floor's socket, or -1 (said on stderr) when it failed.
inline int connectAgentAndFloor(const BenchServer& server) {
    static std::string host, port;  // the settings point into them
    host = "127.0.0.1";
    port = std::to_string(server.port());
    startSettings().propVerbose = 0;
    startSettings().propHost = &host[0];
    startSettings().propPort = &port[0];
    startSettings().propCachePath = nullptr;
    bciConnect(runSettings().propHost, runSettings().propPort, "bench");
    bciConfigure();
    const int fd = byhand::connectServer(server.port(), "floor");
    if (fd < 0) fprintf(stderr, "the floor's connection failed\n");
    return fd;
}

}  // namespace bench
