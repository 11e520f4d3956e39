// The one connection to the instrumentation server.
#pragma once

#include <boost/thread/recursive_mutex.hpp>

#include "link/channel.h"
#include "link/link_failure.h"

// The server stream: opened at load time, never released.
extern ServerChannel* gSocket;
// Held by the class load hook for one whole server exchange on gSocket (the
// cache store that follows it runs after the lock is released), and by the
// flush message at unload. Lives until the process ends and is never
// destroyed: a fatal exit can happen while it is held, and exit() runs static
// destructors while other VM threads may still wait on it.
extern boost::recursive_mutex& loadMutex;

// Opens the server stream to host:port with the link's time-out. Fails with
// "Could not connect. (<address>: <reason>)\n" when no connection can be made
// (each address tried, or the resolver's reason), and with a line naming the
// time-out when the connect takes longer than agent-timeout.
LinkResult<ServerChannel*> openServerStream(const char* host, const char* port);

// The final message, sent when the VM unloads the agent. Takes loadMutex so it
// never falls inside another thread's class exchange. Does nothing when no
// connection was made, or the server was lost. A server that has gone is not
// an error here.
void sendFlushMessage();

// True once the final message has been sent, or the server was lost: no
// class goes to the server after it. Call with loadMutex held.
bool classExchangesEnded();

// Gives the server up for the rest of the run (agent-on-server-loss=continue):
// closes the socket, and no class exchange or flush message follows. Call
// with loadMutex held, or before any class can load.
void loseServer();
// True once loseServer has run; read without the lock.
bool serverLost();

// Tests only: the server not lost and no final message sent.
void resetServerLinkForTests();
