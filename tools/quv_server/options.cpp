#include "options.h"

#include "args.h"

namespace quvserver {

namespace {

const quvargs::SizeSyntax kBufferSizes = {false, false, "KMG"};

}  // namespace

ParseResult parseOptions(const std::vector<std::string>& args) {
    ParseResult r;
    Options& o = r.options;
    quvargs::Words words(args, false);
    while (words.next()) {
        const std::string& a = words.word();
        auto value = [&](std::string* out) { return words.value(out, &r.error); };
        auto number = [&](long long low, long long high, long long* out) {
            std::string text;
            if (!value(&text)) return false;
            if (!quvargs::parseInteger(text, low, high, out)) {
                r.error = a + " takes an integer from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not \"" + text + "\"";
                return false;
            }
            return true;
        };
        auto wireString = [&](std::optional<std::string>* out) {
            std::string text;
            if (!value(&text)) return false;
            if (text.size() > 0xFFFF) {
                r.error = a + " takes at most 65535 bytes";
                return false;
            }
            *out = text;
            return true;
        };
        long long n = 0;
        bool ok = true;
        if (a == "--port") {
            ok = number(0, 65535, &n);
            o.port = static_cast<int>(n);
        } else if (a == "--bind") {
            ok = value(&o.bind);
        } else if (a == "--host-id") {
            ok = number(INT32_MIN, INT32_MAX, &n);
            o.hostId = static_cast<int32_t>(n);
        } else if (a == "--host-bits") {
            std::string text;
            ok = value(&text);
            if (ok && (!quvargs::parseInteger(text, 0, 255, &n) || n > kMaxHostBits)) {
                r.error = a + " takes an integer from 0 to " + std::to_string(kMaxHostBits) +
                          ", not \"" + text + "\": an object id holds the host id in its low " +
                          "bits beside a counter, and host ids are 32-bit signed integers";
                ok = false;
            }
            o.hostBits = static_cast<int>(n);
        } else if (a == "--skip-core") {
            o.skipCore = true;
        } else if (a == "--capture-exceptions") {
            o.captureExceptions = true;
        } else if (a == "--working-set") {
            ok = wireString(&o.workingSet);
        } else if (a == "--db-id") {
            ok = wireString(&o.dbId);
        } else if (a == "--classes") {
            ok = value(&o.classesDir);
        } else if (a == "--record") {
            ok = value(&o.recordDir);
        } else if (a == "--max-connections") {
            ok = number(1, 1000000, &n);
            o.maxConnections = static_cast<size_t>(n);
        } else if (a == "--max-per-peer") {
            ok = number(1, 1000000, &n);
            o.maxPerPeer = static_cast<size_t>(n);
        } else if (a == "--max-buffered") {
            std::string text;
            uint64_t bytes = 0;
            ok = value(&text);
            if (ok && (!quvargs::parseSize(text, kBufferSizes, &bytes) || bytes < (1u << 20) ||
                       bytes > (1ull << 40))) {
                r.error = a + " takes a size from 1M to 1024G (digits, then K, M or G), not \"" +
                          text + "\"";
                ok = false;
            }
            o.maxBuffered = static_cast<size_t>(bytes);
        } else if (a == "-v") {
            o.verbose = true;
        } else if (a == "--help") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else {
            r.error = "unknown option \"" + a + "\"";
            ok = false;
        }
        if (!ok) return r;
    }
    return r;
}

std::string usage() {
    return R"(Usage: quv-server [options]

An instrumentation server for the quv agent: it prints the options to add to
`java`, then answers every JVM that connects. Stop it with Ctrl-C.

  --port N              port to listen on (default 4711; 0: any free port)
  --bind ADDR           IPv4 address or host name to listen on (default
                        127.0.0.1; 0.0.0.0 for JVMs on other machines)
  --host-id N           host id given to every JVM (default 1)
  --host-bits N         host bits in the configuration, 0 to 31 (agent
                        default: 8)
  --skip-core           ask the agent to skip java/, sun/ and com/sun/ classes
  --capture-exceptions  ask the agent to report exceptions
  --working-set S       working set in the configuration (default: the mode
                        and the options that change the answers, such as
                        "--classes /srv/instr, skip core")
  --db-id S             structure database id (default: derived from the
                        mode, the options above and the contents of
                        --classes DIR, so that an agent's class cache is
                        keyed by what decides the answers)
  --classes DIR         answer a class with DIR/<class name>.class when it
                        exists, with the traced-method ids in
                        DIR/<class name>.ids (one integer a line); every
                        other class stays unchanged. DIR is read once, at
                        start; SIGHUP reads it again (with a new database
                        id for the JVMs that connect afterwards)
  --record DIR          write every class received to DIR/<class name>.class
                        (DIR and the --classes DIR may not overlap)
  --max-connections N   connections open at once (default 4096); past it a
                        new connection is closed with one log line
  --max-per-peer N      connections open at once from one address (default
                        1024), so that one host cannot take every slot
  --max-buffered SIZE   bytes held for requests still arriving, across all
                        connections (default 256M); the connection that
                        would pass it is closed with one log line
  -v                    one line per class
  --version             the version
  --help                this text

Environment: QUV_AGENT_LIB overrides the agent library printed at start
(found beside the program, or in ../lib of an installed tree, by default);
QUV_COMPANION_DIR adds -Xbootclasspath/a: with those companion classes (the
agent finds the jar beside it by itself).
)";
}

}  // namespace quvserver
