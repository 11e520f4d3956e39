// The one connection to the instrumentation server.
#pragma once

#include "link/channel.h"

// The server stream: opened at load time, never closed or released.
extern ServerChannel* gSocket;

// Opens the server stream to host:port with the link's time-out. Ends the
// agent with "Could not connect. (<address>: <reason>)" when no connection can
// be made (each address tried, or the resolver's reason), and with a line
// naming the time-out when the connect takes longer than agent-timeout.
ServerChannel* openServerStream(const char* host, const char* port);

// The final message, sent when the VM unloads the agent. Takes loadMutex so it
// never falls inside another thread's class exchange. Does nothing when no
// connection was made. A server that has gone is not an error here.
void sendFlushMessage();

// True once the final message has been sent: no class goes to the server
// after it. Call with loadMutex held.
bool classExchangesEnded();
