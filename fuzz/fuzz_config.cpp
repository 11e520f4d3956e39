// Fuzzes the configuration block: the input's first four bytes are the host
// id the handshake gave, the rest is what the server sends after it. A fatal
// exit (host id overflow, lost connection) is caught; a crash, a leak or a
// hang is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/fatal.h"
#include "base/settings.h"
#include "cache/md5.h"
#include "duplex_stream.h"
#include "link/protocol.h"

namespace {

struct FatalExit : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void throwFatal(const std::string& message) { throw FatalExit(message); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    setFatalHookForTests(&throwFatal);
    propVerbose = 0;
    const auto hostId = static_cast<int32_t>((uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                                             (uint32_t{data[2]} << 8) | data[3]);
    DuplexStream s(std::string(reinterpret_cast<const char*>(data) + 4, size - 4));
    try {
        Configuration c = readConfiguration(&s, hostId);
        if (!hostIdFits(hostId, c.hostBits)) __builtin_trap();
        if (c.hostBits < 0 || c.hostBits > 255) __builtin_trap();
    } catch (const FatalExit&) {
    }
    return 0;
}
