/*
 * Opens the stream to the server and sends the final flush message, after which
 * classExchangesEnded answers true. The flag and the message change together under loadMutex, so a
 * thread holding that lock sees both or neither.
 */
#include "link/connection.h"

#include <cstdio>
#include <string>

#include "base/fatal.h"
#include "base/output.h"
#include "base/settings.h"
#include "link/protocol.h"
#include "link/socket_stream.h"

ServerChannel* gSocket = nullptr;

namespace {

// Set once the final message has gone; guarded by loadMutex.
bool flushSent = false;

// A propTimeout of zero or less means waiting without limit; otherwise 60 becomes 60000 ms.
int linkTimeoutMs() { return propTimeout > 0 ? static_cast<int>(propTimeout) * 1000 : NO_TIMEOUT; }

}  // namespace

ServerChannel* openServerStream(const char* host, const char* port) {
    if (host == nullptr || port == nullptr) {
        fflush(stdout);
        fatal_error(std::string("Could not connect. (") +
                    (host == nullptr ? "collector-host" : "collector-port") + " is not set)");
    }
    if (propVerbose > 0) agent_printf("Connecting to %s:%s\n", host, port);
    fflush(stdout);
    NativeSocket socket = NO_SOCKET;
    std::string failure;
    SocketResult connected = socketConnect(host, port, linkTimeoutMs(), &socket, &failure);
    // Told apart from other failures because its message names the time-out, while the rest quote
    // the reason socketConnect left in failure.
    if (connected == SocketResult::TimedOut) {
        fatal_error("Timed out after " + timeoutText(linkTimeoutMs()) +
                    " waiting for the instrumentation server while connecting to " + host + ":" +
                    port + ".");
    }
    if (connected != SocketResult::Done) fatal_error("Could not connect. (" + failure + ")");
    return new SocketStream(socket, linkTimeoutMs());
}

bool classExchangesEnded() { return flushSent; }

void sendFlushMessage() {
    if (gSocket == nullptr) return;
    boost::recursive_mutex::scoped_lock lock(loadMutex);
    // Set before the send and whatever its outcome, so a flush that fails ends the class exchanges
    // too.
    flushSent = true;
    sendFlush(gSocket);
    if (propVerbose > 0) agent_puts("Sent flush");
    fflush(stdout);
}
