/*
 * Opens the connection to the instrumentation server and decides how long it may be used.
 * openServerStream only returns the stream or a LinkFailure; the other functions work on gSocket,
 * which it leaves unset. Two flags, cleared only by the test reset, end class exchanges: one set
 * by the flush message, one by loseServer.
 */
#include "link/connection.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "base/output.h"
#include "base/settings.h"
#include "link/protocol.h"
#include "link/socket_stream.h"

ServerChannel* gSocket = nullptr;
boost::recursive_mutex& loadMutex = *new boost::recursive_mutex();

namespace {

// Set once the final message has gone; guarded by loadMutex.
bool flushSent = false;
// Atomic, unlike flushSent, because serverLost reads it without loadMutex.
std::atomic<bool> lost{false};

// The setting is in seconds, the link works in milliseconds: 60 gives 60000, and zero or less
// means waiting without limit.
int linkTimeoutMs() {
    return runSettings().propTimeout > 0 ? static_cast<int>(runSettings().propTimeout) * 1000
                                         : NO_TIMEOUT;
}

}  // namespace

LinkResult<ServerChannel*> openServerStream(const char* host, const char* port) {
    if (host == nullptr || port == nullptr) {
        agent_flush();
        return LinkFailure{LinkFault::NotSet,
                           std::string("Could not connect. (") +
                               (host == nullptr ? "collector-host" : "collector-port") +
                               " is not set)\n"};
    }
    if (runSettings().propVerbose > 0) agent_printf("Connecting to %s:%s\n", host, port);
    agent_flush();
    NativeSocket socket = NO_SOCKET;
    std::string failure;
    SocketResult connected = socketConnect(host, port, linkTimeoutMs(), &socket, &failure);
    if (connected == SocketResult::TimedOut) {
        return LinkFailure{LinkFault::TimedOut,
                           "Timed out after " + timeoutText(linkTimeoutMs()) +
                               " waiting for the instrumentation server while connecting to " +
                               host + ":" + port + "."};
    }
    if (connected != SocketResult::Done)
        return LinkFailure{LinkFault::Unreachable, "Could not connect. (" + failure + ")\n"};
    return static_cast<ServerChannel*>(new SocketStream(socket, linkTimeoutMs()));
}

bool classExchangesEnded() { return flushSent || lost.load(std::memory_order_relaxed); }

void loseServer() {
    // The exchange lets only the first call go on to close the connection.
    if (lost.exchange(true)) return;
    if (gSocket != nullptr) gSocket->closeConnection();
}

bool serverLost() { return lost.load(std::memory_order_relaxed); }

void resetServerLinkForTests() {
    flushSent = false;
    lost = false;
}

void sendFlushMessage() {
    if (gSocket == nullptr) return;
    boost::recursive_mutex::scoped_lock lock(loadMutex);
    // Tested under the lock, since the server may be lost while this thread waits for another's
    // exchange to finish.
    if (serverLost()) return;
    // Set before sending, so even a flush that fails ends the class exchanges.
    flushSent = true;
    sendFlush(gSocket);
    if (runSettings().propVerbose > 0) agent_puts("Sent flush");
    agent_flush();
}
