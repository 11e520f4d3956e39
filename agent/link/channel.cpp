/*
 * Drops unwanted bytes from a channel piece by piece, and words the message for a failed link from
 * the failure the channel recorded and its time-out.
 */
#include "link/channel.h"

#include <algorithm>
#include <cstdio>

bool skipBlock(ServerChannel* s, size_t n) {
    char scratch[16384];
    while (n > 0) {
        const size_t chunk = std::min(n, sizeof scratch);
        if (!s->receiveBlock(scratch, chunk)) return false;
        n -= chunk;
    }
    return true;
}

std::string timeoutText(int timeoutMs) {
    char text[32];
    // Whole seconds print as an integer, 60000 as "60 s"; the rest go through %g, 500 as "0.5 s".
    if (timeoutMs % 1000 == 0)
        snprintf(text, sizeof text, "%d s", timeoutMs / 1000);
    else
        snprintf(text, sizeof text, "%g s", timeoutMs / 1000.0);
    return text;
}

std::string linkFailureText(const ServerChannel* s, const std::string& doing) {
    if (s->failure() == SocketResult::TimedOut) {
        return "Timed out after " + timeoutText(s->timeoutMs()) +
               " waiting for the instrumentation server while " + doing + ".";
    }
    return "Lost the connection to the instrumentation server while " + doing + ".";
}
