// A failure of the server link as a value: what failed and the line that
// tells it. The link and the protocol return it; the class hook and the
// entry decide what it means for the program (agent-on-server-loss).
#pragma once

#include <string>
#include <utility>
#include <variant>

enum class LinkFault {
    NotSet,           // collector-host or collector-port not given
    Unreachable,      // no address accepted the connection, or none resolved
    TimedOut,         // a wait took longer than agent-timeout
    Lost,             // the connection ended or broke
    NotThisProtocol,  // the peer answered with something else
    NameTooLong,      // the client name cannot be framed
    HostIdOverflow,   // the host id does not fit the host bits
    OutOfStep,        // a reply no server in step sends (a negative count)
    ServerError,      // an error reply (length -1); the stream is still in step
};

struct LinkFailure {
    LinkFault fault;
    // The line, as the fatal exit prints it after its prefix; for
    // ServerError the server's own text.
    std::string text;
};

// A value, or the failure that stopped it.
template <typename T>
class LinkResult {
  public:
    LinkResult(T value) : v_(std::move(value)) {}
    LinkResult(LinkFailure failure) : v_(std::move(failure)) {}

    bool ok() const { return v_.index() == 0; }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const LinkFailure& failure() const { return std::get<1>(v_); }

  private:
    std::variant<T, LinkFailure> v_;
};
