// Connecting to the first of several addresses that answers, shared by
// socket_posix.cpp and socket_windows.cpp. The attempts are staggered: the
// next starts when the one before fails, or after a short delay while it is
// still pending, and every attempt started runs on until the one deadline, so
// a refused or silent address never holds up the next.
#pragma once

#include <cstddef>
#include <string>

#include "platform/socket.h"

enum class AttemptState { Connected, Pending, Failed };

// The platform's half: non-blocking connects and one wait on many of them.
class ConnectAttempts {
  public:
    virtual ~ConnectAttempts() = default;
    virtual size_t count() const = 0;
    // Starts a connect to address i. Pending: *s is connecting; Connected:
    // *s is ready; Failed: *error holds the system's error.
    virtual AttemptState start(size_t i, NativeSocket* s, int* error) = 0;
    // Waits at most ms for any of the n sockets to finish connecting, and sets
    // states[k] (and errors[k] when Failed) for each. False when the wait
    // itself fails (*errors holds why).
    virtual bool wait(const NativeSocket* sockets, size_t n, int ms, AttemptState* states,
                      int* errors) = 0;
    // Makes a connected socket ready for use (Nagle off, ...).
    virtual void finish(NativeSocket s) = 0;
    virtual void close(NativeSocket s) = 0;
    // "127.0.0.1:4711" or "[::1]:4711".
    virtual std::string address(size_t i) const = 0;
    // The system's text for an error, e.g. "Connection refused".
    virtual std::string reason(int error) const = 0;
};

// The delay before the next address is tried while earlier ones are pending.
constexpr int CONNECT_STAGGER_MS = 250;

// Done with *out connected; TimedOut when the time ran out with attempts
// still pending; Failed when every address failed. Unless Done, *failure
// (when given) names each address tried and what became of it.
SocketResult raceConnect(ConnectAttempts& attempts, int timeoutMs, NativeSocket* out,
                         std::string* failure);
