// The one connection to the instrumentation server.
#pragma once

#include <iosfwd>

// The server stream: created by bciConnect, never closed or released.
extern std::iostream* gSocket;

extern "C" {
// Connects to host:port and performs the handshake; ends the agent with
// "Could not connect. (<address>: <reason>)" when no connection can be made
// (each address tried, or the resolver's reason), and with a line
// naming the time-out when the connect or the handshake takes longer than
// agent-timeout.
void bciConnect(const char* host, const char* port, const char* clientName);
// Reads the configuration block and derives classCachePrefix.
void bciConfigure();
}

// The final message, sent when the VM unloads the agent. Takes loadMutex so it
// never falls inside another thread's class exchange. Does nothing when no
// connection was made. A server that has gone is not an error here.
void sendFlushMessage();

// True once the final message has been sent: no class goes to the server
// after it. Call with loadMutex held.
bool classExchangesEnded();
