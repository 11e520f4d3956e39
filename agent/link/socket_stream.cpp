#include "link/socket_stream.h"

#include <cstdio>
#include <cstring>
#include <string>

SocketStreamBuf::SocketStreamBuf(NativeSocket socket, int timeoutMs)
    : socket_(socket), timeoutMs_(timeoutMs) {
    // A reply is mostly still on its way when it is read: waiting inside the
    // receive makes that one system call. Refused, the receives poll first.
    socketWaitInReceive(socket_, timeoutMs_);
    setg(in_, in_, in_);
    setp(out_, out_ + BUFFER_SIZE);
}

// Keeps the first reason and empties both buffers, so a failed send also discards input not yet
// read. Returns false so that callers can pass it straight on.
bool SocketStreamBuf::fail(SocketResult why) {
    if (failure_ == SocketResult::Done) failure_ = why;
    setg(in_, in_, in_);
    setp(out_, out_ + BUFFER_SIZE);
    return false;
}

void SocketStreamBuf::close() {
    if (socket_ == NO_SOCKET) return;
    fail(SocketResult::Closed);
    socketClose(socket_);
    socket_ = NO_SOCKET;
}

bool SocketStreamBuf::sendGathered(const SocketChunk* chunks, size_t count) {
    if (failure_ != SocketResult::Done) return false;
    constexpr size_t MAX_CHUNKS = 4;
    SocketChunk all[MAX_CHUNKS + 1];
    size_t n = 0;
    // Pending output takes the first slot, even when empty; sendPending relies on this by passing
    // no chunks.
    all[n++] = {pbase(), static_cast<size_t>(pptr() - pbase())};
    for (size_t i = 0; i < count; ++i) {
        // With six chunks, the pending bytes and four chunks go in the first send and the last two
        // in the second.
        if (n == MAX_CHUNKS + 1) {
            SocketResult r = socketSend(socket_, all, n, timeoutMs_);
            if (r != SocketResult::Done) return fail(r);
            n = 0;
        }
        all[n++] = chunks[i];
    }
    SocketResult r = socketSend(socket_, all, n, timeoutMs_);
    setp(out_, out_ + BUFFER_SIZE);
    return r == SocketResult::Done || fail(r);
}

bool SocketStreamBuf::sendPending() { return sendGathered(nullptr, 0); }

bool SocketStreamBuf::receiveExactly(char* out, size_t n) {
    size_t buffered = static_cast<size_t>(egptr() - gptr());
    size_t fromBuffer = buffered < n ? buffered : n;
    memcpy(out, gptr(), fromBuffer);
    gbump(static_cast<int>(fromBuffer));
    out += fromBuffer;
    n -= fromBuffer;
    // If 300 bytes are wanted and 100 were buffered, the loop fetches the other 200 in as many
    // parts as arrive. The time-out is given to each receive, not to the whole transfer.
    while (n > 0) {
        if (failure_ != SocketResult::Done) return false;
        size_t got = 0;
        SocketResult r = socketReceive(socket_, out, n, timeoutMs_, &got);
        if (r != SocketResult::Done) return fail(r);
        out += got;
        n -= got;
    }
    return true;
}

// Returns the next byte without consuming it; the socket is read only when the get area is empty.
SocketStreamBuf::int_type SocketStreamBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (failure_ != SocketResult::Done) return traits_type::eof();
    size_t got = 0;
    SocketResult r = socketReceive(socket_, in_, BUFFER_SIZE, timeoutMs_, &got);
    if (r != SocketResult::Done) {
        fail(r);
        return traits_type::eof();
    }
    setg(in_, in_, in_ + got);
    return traits_type::to_int_type(*gptr());
}

std::streamsize SocketStreamBuf::xsgetn(char* s, std::streamsize n) {
    if (n <= 0) return 0;
    size_t want = static_cast<size_t>(n);
    size_t buffered = static_cast<size_t>(egptr() - gptr());
    if (want <= buffered) {
        memcpy(s, gptr(), want);
        gbump(static_cast<int>(want));
        return n;
    }
    // Fill the buffer for short reads, so that a reply's small fields come
    // in one receive; large reads go straight to the caller's memory.
    std::streamsize done = 0;
    while (done < n) {
        size_t left = static_cast<size_t>(n - done);
        // Going direct is possible only once the buffer is empty, or older bytes would be
        // overtaken.
        if (gptr() == egptr() && left >= BUFFER_SIZE) {
            if (!receiveExactly(s + done, left)) return done;  // partial count unknown: none
            return n;
        }
        if (traits_type::eq_int_type(underflow(), traits_type::eof())) return done;
        size_t chunk = static_cast<size_t>(egptr() - gptr());
        if (chunk > left) chunk = left;
        memcpy(s + done, gptr(), chunk);
        gbump(static_cast<int>(chunk));
        done += static_cast<std::streamsize>(chunk);
    }
    return done;
}

// Sends the full buffer, then stores c in the space this frees. When c is eof there is nothing to
// store, and not_eof turns it into a value that means success.
SocketStreamBuf::int_type SocketStreamBuf::overflow(int_type c) {
    if (!sendPending()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize SocketStreamBuf::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) return 0;
    size_t len = static_cast<size_t>(n);
    // Data that exactly fills the space stays buffered until the next write or flush.
    if (len <= static_cast<size_t>(epptr() - pptr())) {
        memcpy(pptr(), s, len);
        pbump(static_cast<int>(len));
        return n;
    }
    SocketChunk chunk{s, len};
    // On failure the count is 0 even if part of the data has left.
    return sendGathered(&chunk, 1) ? n : 0;
}

int SocketStreamBuf::sync() {
    // With nothing pending no send is made, but an earlier failure is still reported.
    if (pptr() == pbase()) return failure_ == SocketResult::Done ? 0 : -1;
    return sendPending() ? 0 : -1;
}

// Reached through in_avail when the get area is empty: 0 means nothing is known to be ready, -1
// that no more will come. It never waits, which peerBytesText depends on.
std::streamsize SocketStreamBuf::showmanyc() { return failure_ == SocketResult::Done ? 0 : -1; }

bool SocketStream::sendBlocks(const char* head, size_t headLen, const char* body, size_t bodyLen) {
    // Whatever is buffered, the head and the body leave in one gathered write.
    const SocketChunk chunks[2] = {{head, headLen}, {body, bodyLen}};
    if (buf_.sendGathered(chunks, 2)) return true;
    setstate(std::ios::badbit);
    return false;
}

bool SocketStream::receiveBlock(char* dest, size_t n) {
    if (buf_.receiveExactly(dest, n)) return true;
    // A time-out sets the same bits as an end of stream; linkFailureText tells them apart by
    // failure().
    setstate(std::ios::failbit | std::ios::eofbit);
    return false;
}
