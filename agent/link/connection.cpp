#include "link/connection.h"

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>

#include "core/fatal.h"
#include "core/settings.h"
#include "link/block_io.h"
#include "link/protocol.h"

std::iostream* gSocket = nullptr;

void bciConnect(const char* host, const char* port, const char* clientName) {
    if (host == nullptr || port == nullptr) {
        fflush(stdout);
        fatal_error("Could not connect.\n");
    }
    if (propVerbose > 0) printf("Connecting to %s:%s\n", host, port);
    fflush(stdout);
    auto* stream = new boost::asio::ip::tcp::iostream(host, port);
    gSocket = stream;
    if (stream->fail() || stream->bad()) fatal_error("Could not connect.\n");
    setNoDelay(stream);
    performHandshake(gSocket, clientName);
}

void bciConfigure() { readConfiguration(gSocket); }

void sendFlushMessage() {
    if (gSocket == nullptr) return;
    boost::recursive_mutex::scoped_lock lock(loadMutex);
    sendFlush(gSocket);
    if (propVerbose > 0) puts("Sent flush");
    fflush(stdout);
}
