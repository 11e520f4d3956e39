// The command line of quv-cache:
//   quv-cache [--cache] DIR COMMAND [ARGS]   (--cache DIR may come anywhere)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cache_commands.h"

namespace quvcache {

struct Options {
    std::string cacheDir;
    std::string command;  // list, stats, verify, prune or clear
    std::string config;   // the CONFIG operand (never empty), or empty for all
    bool all = false;     // clear --all
    bool zero = false;    // stats --zero
    bool fix = false;
    bool dryRun = false;
    bool verbose = false;
    PruneOptions prune;
    bool help = false;
    bool version = false;
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is good
};

// Parses the arguments after the program name.
ParseResult parseOptions(const std::vector<std::string>& args);

// The --help text.
std::string usage();

}  // namespace quvcache
