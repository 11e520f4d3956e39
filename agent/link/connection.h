// The one connection to the instrumentation server.
#pragma once

#include <iosfwd>

// The server stream: created by bciConnect, never closed or released.
extern std::iostream* gSocket;

extern "C" {
// Connects to host:port and performs the handshake; ends the agent with
// "Could not connect." when no connection can be made.
void bciConnect(const char* host, const char* port, const char* clientName);
// Reads the configuration block and derives classCachePrefix.
void bciConfigure();
}

// The final message, sent when the VM unloads the agent. Takes loadMutex so it
// never falls inside another thread's class exchange. Does nothing when no
// connection was made.
void sendFlushMessage();
