// Drops system macros that clash with the agent's own names. Include it before
// defining such a name: macOS's <sys/socket.h> defines MSG_FLUSH, a socket
// flag the agent never uses.
#pragma once

#if __has_include(<sys/socket.h>)
#include <sys/socket.h>
#endif
#undef MSG_FLUSH
