/*
 * Moves whole blocks of bytes over an iostream and picks the path by dynamic_cast: a SocketStream
 * is served through its buffer object, any other stream through plain write, flush and read. The
 * buffer calls go round the stream's own error handling, so their failures are copied into its
 * state bits here.
 */
#include "link/block_io.h"

#include <algorithm>
#include <istream>

#include "link/socket_stream.h"

bool writeBlocks(std::iostream* s, const char* head, size_t headLen, const char* body,
                 size_t bodyLen) {
    if (auto* socket = dynamic_cast<SocketStream*>(s)) {
        // Whatever is buffered, the head and the body leave in one gathered write.
        SocketChunk chunks[2] = {{head, headLen}, {body, bodyLen}};
        if (!socket->socketBuf()->sendGathered(chunks, 2)) {
            s->setstate(std::ios::badbit);
            return false;
        }
        return true;
    }
    s->write(head, static_cast<std::streamsize>(headLen));
    s->write(body, static_cast<std::streamsize>(bodyLen));
    s->flush();
    return static_cast<bool>(*s);
}

bool readBlock(std::iostream* s, char* out, size_t n) {
    if (auto* socket = dynamic_cast<SocketStream*>(s)) {
        if (!socket->socketBuf()->receiveExactly(out, n)) {
            s->setstate(std::ios::failbit | std::ios::eofbit);
            return false;
        }
        return true;
    }
    s->read(out, static_cast<std::streamsize>(n));
    // An end after 3 of 5 bytes leaves gcount at 3, so the result is false.
    return static_cast<size_t>(s->gcount()) == n;
}

bool skipBlock(std::iostream* s, size_t n) {
    char scratch[16384];
    while (n > 0) {
        // 40000 bytes go in pieces of 16384, 16384 and 7232.
        size_t chunk = std::min(n, sizeof scratch);
        if (!readBlock(s, scratch, chunk)) return false;
        n -= chunk;
    }
    return true;
}
