// quv-cache: shows what a quv-agent class cache holds, checks it, and trims
// it, while JVMs may be using it.
#include <iostream>
#include <string>
#include <vector>

#include "cache/description.h"
#include "cache_commands.h"
#include "cache_options.h"
#include "cache_scan.h"
#include "export.h"
#include "file_stat.h"

int main(int argc, char** argv) {
    using namespace quvcache;
    const std::vector<std::string> args = programArguments(argc, argv);
    if (isExportCommand(args)) return exportMain(args, std::cout, std::cerr);
    const ParseResult parsed = parseOptions(args);
    const Options& o = parsed.options;
    if (!parsed.error.empty()) {
        std::cerr << "quv-cache: " << parsed.error << "\nTry 'quv-cache --help'.\n";
        return 2;
    }
    if (o.help) {
        std::cout << usage();
        return 0;
    }
    if (o.version) {
        std::cout << "quv-cache " << agentVersion() << "\n";
        return 0;
    }

    std::vector<std::string> warnings;
    const CacheScan scan = scanCache(o.cacheDir, &warnings);
    for (const std::string& w : warnings) std::cerr << "quv-cache: " << w << "\n";
    if (!scan.rootExists) {
        std::cerr << "quv-cache: no cache at " << o.cacheDir << "\n";
        return 1;
    }
    RunOptions run;
    run.now = nowNanos();
    run.dryRun = o.dryRun;
    run.verbose = o.verbose;
    run.err = &std::cerr;
    run.zeroTotals = o.zero;
    if (o.command == "prune") run.accessTimesKept = accessTimesKept(o.cacheDir);
    if (o.command == "list") return listCommand(scan, o.config, run, std::cout);
    if (o.command == "stats") return statsCommand(scan, o.config, run, std::cout);
    if (o.command == "verify") return verifyCommand(scan, o.config, o.fix, run, std::cout);
    if (o.command == "prune") return pruneCommand(scan, o.prune, run, std::cout);
    return clearCommand(scan, o.config, run, std::cout);
}
