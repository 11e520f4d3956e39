// The command line of quv-server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quvserver {

struct Options {
    int port = 4711;  // 0: any free port
    std::string bind = "127.0.0.1";
    int32_t hostId = 1;
    std::optional<int> hostBits;  // sent only when given
    bool skipCore = false;
    bool captureExceptions = false;
    std::optional<std::string> workingSet;
    std::optional<std::string> dbId;
    std::string classesDir;  // empty: every class answered unchanged
    std::string recordDir;   // empty: nothing recorded
    // Open at once, and from one peer address; past either a new one is closed.
    size_t maxConnections = 4096;
    size_t maxPerPeer = 1024;
    size_t maxBuffered = size_t(256) << 20;  // held for unfinished requests, in all
    bool verbose = false;
    bool help = false;
    bool version = false;
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is good
};

// The most host bits the agents' object ids can hold beside a counter.
constexpr int kMaxHostBits = 31;

// Parses the arguments after the program name.
ParseResult parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string usage();

}  // namespace quvserver
