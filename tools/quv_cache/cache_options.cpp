/*
 * Turns the arguments into an Options record or one error message. parseOptions works in two
 * steps: a walk over the arguments sets flags and values and collects the remaining words in
 * order, then those words are handed out as directory, command and configuration and checked
 * against the flags. Options are matched to the command only after the walk, so they may stand
 * before or after it. The first problem ends the parse, so on an error the options may be half
 * filled and the caller has to look at the error first.
 */
#include "cache_options.h"

#include <algorithm>

#include "args.h"

namespace quvcache {

namespace {

// Searched both to accept the command word and to notice a missing DIR, so a name added here can
// no longer be given as a plain DIR.
const char* const COMMANDS[] = {"list", "stats", "verify", "prune", "clear"};

bool isCommand(const std::string& word) {
    return std::find(std::begin(COMMANDS), std::end(COMMANDS), word) != std::end(COMMANDS);
}

// Which options each command takes.
bool takes(const std::string& command, const std::string& option) {
    if (option == "--fix") return command == "verify";
    if (option == "--all") return command == "clear";
    if (option == "--zero") return command == "stats";
    if (option == "--older-than" || option == "--max-size") return command == "prune";
    if (option == "--dry-run") return command == "prune" || command == "clear";
    // Options not named above go with every command. A new option tied to one command needs a line
    // here and a place in the loop near the end of parseOptions, which is what calls this.
    return true;
}

}  // namespace

std::string usage() {
    // The text is fixed and repeats numbers kept elsewhere: the 5 minutes are GRACE_NANOS in
    // cache_scan.h, and the 32 hex digits are DIGEST_LENGTH in cache_scan.cpp. A change there
    // needs one here.
    return "Usage: quv-cache [--cache] DIR COMMAND [OPTIONS]\n"
           "Shows, checks and trims the class cache of quv-agent (-Dagent-cache-path=DIR).\n"
           "\n"
           "Commands:\n"
           "  list [CONFIG]     the configurations: server setup, entries, size (and on\n"
           "                    disk), last use\n"
           "  stats [CONFIG]    sizes (and on disk), counts, how long ago entries were last\n"
           "                    used, and the run totals: hits, misses, stores of every run\n"
           "    --zero          then reset the run totals\n"
           "  verify [CONFIG]   whole entries, class files that parse, .tm files that\n"
           "                    decode, temporary files left by killed processes, entries\n"
           "                    that are not regular files\n"
           "    --fix           remove what is still broken when looked at again and\n"
           "                    older than 5 minutes\n"
           "  prune             remove entries, least recently used first\n"
           "    --older-than DAYS   those not used for DAYS days (0.5 is half a day)\n"
           "    --max-size SIZE     then more until the entries take at most SIZE on disk\n"
           "                        (bytes, or with K, M, G, T: powers of 1024)\n"
           "  clear CONFIG      remove every entry of one configuration\n"
           "  clear --all       remove every entry of every configuration\n"
           "  export CONFIG --output OUT CLASSPATH   copies of CLASSPATH's jars and directories\n"
           "                    with the cached instrumented classes in, and their index\n"
           "                    OUT/quv-preinstrumented.idx (docs/aot.md)\n"
           "\n"
           "CONFIG is a configuration directory's name (32 hex digits) or a start of it.\n"
           "prune and clear take --dry-run (say what would go); -v, --verbose names\n"
           "each file removed. Removals take whole entries, the .class first, and never\n"
           "what another process is writing: temporary files go only when older than\n"
           "5 minutes.\n"
           "\n"
           "Exit status: 0 when all went well; 1 when verify finds something wrong (or\n"
           "left), clear leaves files behind, or there is no cache or configuration;\n"
           "2 for a bad command line.\n"
           "\n"
           "  --help            this text\n"
           "  --version         the version\n";
}

ParseResult parseOptions(const std::vector<std::string>& args) {
    ParseResult r;
    Options& o = r.options;
    std::vector<std::string> words;
    // Kept apart from cacheDir so that --cache with an empty value is reported as empty, not as
    // missing.
    bool cacheGiven = false;
    quvargs::Words walk(args, true);
    while (walk.next()) {
        const std::string& arg = walk.word();
        // When this gives false the branches below return r as it is, so the message has to come
        // from walk.value, which is handed r.error for it.
        auto takeValue = [&](std::string* out) { return walk.value(out, &r.error); };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--cache") {
            if (!takeValue(&o.cacheDir)) return r;
            cacheGiven = true;
        } else if (arg == "--fix") {
            o.fix = true;
        } else if (arg == "--all") {
            o.all = true;
        } else if (arg == "--zero") {
            o.zero = true;
        } else if (arg == "--dry-run" || arg == "-n") {
            o.dryRun = true;
        } else if (arg == "--verbose" || arg == "-v") {
            o.verbose = true;
        } else if (arg == "--older-than") {
            std::string text;
            double days = 0;
            if (!takeValue(&text)) return r;
            if (!parseDays(text, &days)) {
                r.error = "--older-than takes a number of days, not \"" + text + "\"";
                return r;
            }
            // A repeated option overwrites the earlier value: --older-than 30 --older-than 7
            // leaves 7.
            o.prune.olderThanDays = days;
        } else if (arg == "--max-size") {
            std::string text;
            uint64_t bytes = 0;
            if (!takeValue(&text)) return r;
            if (!parseSize(text, &bytes)) {
                r.error = "--max-size takes a size such as 500M or 2G, not \"" + text + "\"";
                return r;
            }
            o.prune.maxSize = bytes;
        } else if (walk.isOption()) {
            r.error = "unknown option " + arg;
            return r;
        } else {
            words.push_back(arg);
        }
    }
    // Leaves before the operands are checked, so --help works without a directory or command. An
    // option error met in the walk has already returned by now, even if --help was given too.
    if (o.help || o.version) return r;

    // Index of the first word not used yet. For "/c stats ab" it goes 0, 1, 2, 3 as /c, stats and
    // ab are taken; with --cache /c the words are only "stats ab" and it ends at 2.
    size_t next = 0;
    if (cacheGiven && o.cacheDir.empty()) {
        r.error = "the cache directory is empty";
        return r;
    }
    if (!cacheGiven) {
        // A command name in first place means DIR was left out: "quv-cache stats" is an error, not
        // a cache called stats. A directory that really has such a name can be given with --cache
        // or as ./stats.
        if (words.empty() || isCommand(words[0])) {
            r.error = "no cache directory given (quv-cache DIR COMMAND, or --cache DIR)";
            return r;
        }
        o.cacheDir = words[next++];
        if (o.cacheDir.empty()) {
            r.error = "the cache directory is empty";
            return r;
        }
    }
    if (next >= words.size()) {
        r.error = "no command given (list, stats, verify, prune or clear)";
        return r;
    }
    o.command = words[next++];
    if (!isCommand(o.command)) {
        r.error = "unknown command " + o.command;
        return r;
    }
    // prune works on the whole cache and takes no CONFIG, so a further word after it falls through
    // to the unexpected argument error.
    if (next < words.size() && o.command != "prune") {
        o.config = words[next++];
        // An unset "$CONFIG" in a script must never mean every configuration.
        if (o.config.empty()) {
            r.error = "an empty CONFIG names no configuration" +
                      std::string(o.command == "clear" ? " (clear --all clears them all)" : "");
            return r;
        }
    }
    if (next < words.size()) {
        r.error = "unexpected argument " + words[next] + " after " + o.command;
        return r;
    }
    // The order of this list decides which option is named when several do not fit: "list --all
    // --fix" complains about --fix. --verbose is absent because every command accepts it.
    for (const char* option :
         {"--fix", "--older-than", "--max-size", "--dry-run", "--all", "--zero"}) {
        // For the two prune limits the test is whether a value is present, not what it is, so a
        // limit of 0 counts as given.
        const bool given = (std::string(option) == "--fix" && o.fix) ||
                           (std::string(option) == "--all" && o.all) ||
                           (std::string(option) == "--zero" && o.zero) ||
                           (std::string(option) == "--older-than" && o.prune.olderThanDays) ||
                           (std::string(option) == "--max-size" && o.prune.maxSize) ||
                           (std::string(option) == "--dry-run" && o.dryRun);
        if (given && !takes(o.command, option)) {
            r.error = std::string(option) + " does not go with " + o.command;
            return r;
        }
    }
    // The two sides are equal exactly when both or neither were given: --all with "ab" compares
    // true with true, and a bare clear compares false with false. An empty CONFIG word was refused
    // above, so an empty config here means none was typed.
    if (o.command == "clear" && o.all == !o.config.empty()) {
        r.error = o.all ? "clear takes CONFIG or --all, not both"
                        : "clear needs CONFIG, or --all for every configuration";
        return r;
    }
    // One limit is enough and both may be combined. Without either there is nothing to choose
    // entries by.
    if (o.command == "prune" && !o.prune.olderThanDays && !o.prune.maxSize) {
        r.error = "prune needs --older-than DAYS or --max-size SIZE";
        return r;
    }
    return r;
}

}  // namespace quvcache
