#include "link/block_io.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <istream>

#include "core/platform.h"

#if QUV_DIRECT_SOCKET_IO
#include <poll.h>
#include <sys/socket.h>
#endif

namespace {

using TcpStream = boost::asio::ip::tcp::iostream;

#if QUV_DIRECT_SOCKET_IO

#if defined(MSG_NOSIGNAL)
constexpr int kNoSigPipe = MSG_NOSIGNAL;
#else
// Mac OS X has no MSG_NOSIGNAL; Boost.Asio sets SO_NOSIGPIPE on every socket
// it opens there, which does the same for the whole socket.
constexpr int kNoSigPipe = 0;
#endif

// The TCP stream's socket is in non-blocking mode; wait for readiness.
bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, -1);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool sendAll(int fd, iovec* iov, int count) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        // No SIGPIPE when the server has gone: the failure is reported instead.
        ssize_t n = ::sendmsg(fd, &msg, kNoSigPipe);
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT)) continue;
            return false;
        }
        size_t sent = static_cast<size_t>(n);
        while (count > 0 && sent >= iov->iov_len) {
            sent -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
            iov->iov_len -= sent;
        }
    }
    return true;
}

bool recvAll(int fd, char* out, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, out, n, 0);
        if (r > 0) {
            out += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r == 0) {
            errno = ECONNRESET;  // peer closed: report as a lost connection
            return false;
        }
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN)) continue;
        return false;
    }
    return true;
}

#endif  // QUV_DIRECT_SOCKET_IO

}  // namespace

bool writeBlocks(std::iostream* s, const char* head, size_t headLen, const char* body,
                 size_t bodyLen) {
#if QUV_DIRECT_SOCKET_IO
    if (auto* tcp = dynamic_cast<TcpStream*>(s)) {
        tcp->flush();  // nothing may stay queued ahead of the block
        iovec iov[2] = {{const_cast<char*>(head), headLen}, {const_cast<char*>(body), bodyLen}};
        if (!*tcp || !sendAll(tcp->socket().native_handle(), iov, 2)) {
            s->setstate(std::ios::badbit);
            return false;
        }
        return true;
    }
#endif
    s->write(head, static_cast<std::streamsize>(headLen));
    s->write(body, static_cast<std::streamsize>(bodyLen));
    s->flush();
    return static_cast<bool>(*s);
}

bool readBlock(std::iostream* s, char* out, size_t n) {
#if QUV_DIRECT_SOCKET_IO
    if (auto* tcp = dynamic_cast<TcpStream*>(s)) {
        // First whatever the stream has already buffered, then the socket.
        std::streambuf* buf = tcp->rdbuf();
        std::streamsize buffered = buf->in_avail();
        size_t fromBuffer = buffered > 0 ? std::min(n, static_cast<size_t>(buffered)) : 0;
        if (fromBuffer > 0) buf->sgetn(out, static_cast<std::streamsize>(fromBuffer));
        if (!recvAll(tcp->socket().native_handle(), out + fromBuffer, n - fromBuffer)) {
            s->setstate(std::ios::failbit | std::ios::eofbit);
            return false;
        }
        return true;
    }
#endif
    s->read(out, static_cast<std::streamsize>(n));
    return static_cast<size_t>(s->gcount()) == n;
}

bool skipBlock(std::iostream* s, size_t n) {
    char scratch[16384];
    while (n > 0) {
        size_t chunk = std::min(n, sizeof scratch);
        if (!readBlock(s, scratch, chunk)) return false;
        n -= chunk;
    }
    return true;
}

void setNoDelay(std::iostream* s) {
    if (auto* tcp = dynamic_cast<TcpStream*>(s)) {
        boost::system::error_code ec;
        tcp->socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    }
}
