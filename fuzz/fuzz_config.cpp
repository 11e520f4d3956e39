// Fuzzes the configuration block: the input's first four bytes are the host
// id the handshake gave, the rest is what the server sends after it. A
// failure (host id overflow, lost connection) is a value; a crash, a leak or
// a hang is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "base/settings.h"
#include "cache/md5.h"
#include "duplex_stream.h"
#include "link/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    startSettings().propVerbose = 0;
    const auto hostId = static_cast<int32_t>((uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                                             (uint32_t{data[2]} << 8) | data[3]);
    DuplexStream s(std::string(reinterpret_cast<const char*>(data) + 4, size - 4));
    LinkResult<Configuration> read = readConfiguration(&s, hostId);
    if (read.ok()) {
        const Configuration& c = read.value();
        if (!hostIdFits(hostId, c.cfgHostBits)) __builtin_trap();
        if (c.cfgHostBits < 0 || c.cfgHostBits > 255) __builtin_trap();
    }
    return 0;
}
