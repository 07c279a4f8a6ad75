// The listening socket: dual-stack IPv6 where the host allows, else IPv4; address reuse on.
// It never blocks: the accept loop waits for it to become readable on the event loop.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// GCC 12 reports a null dereference inside Asio's reactor once inlined into our code; the
// pointer is the scheduler's own thread record, never null there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#pragma GCC diagnostic pop

#include "errors/errors.hpp"

namespace httpserver::detail {

// "host:port" with a numeric host or none: the parts, or nothing when it is not of that form.
struct HostPort {
  std::string host;  // without brackets; empty for every interface
  unsigned short port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view address);

// "[::]:9555", "0.0.0.0:9555", "127.0.0.1:54321"; IPv4-mapped addresses as IPv4.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// An accepted connection's descriptor until a socket takes it over; closed if none does.
class Accepted {
 public:
  explicit Accepted(int fd) : fd_(fd) {}
  Accepted(Accepted&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Accepted& operator=(Accepted&&) = delete;
  Accepted(const Accepted&) = delete;
  Accepted& operator=(const Accepted&) = delete;
  ~Accepted();

  int Get() const { return fd_; }
  // The client's address as FormatEndpoint writes it, or "unknown".
  std::string Peer() const;
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class Listener {
 public:
  // Binds and listens. The error reads "listen tcp <address>: <call>: <reason>".
  static errors::Result<Listener> Listen(boost::asio::io_context& io, std::string_view address);

  // The next pending connection, or accept4's error number (EAGAIN when none is pending). No
  // text is made here: an accept that finds nothing pending ends every turn of the accept loop,
  // and a string made and freed each time would leave a hole between the connections' records.
  std::expected<Accepted, int> Accept();
  // The accepted connection as a socket of loop, with the options for serving, or what failed
  // in setting it up ("setsockopt: ...", "epoll_ctl: ..."), the connection left as it was.
  errors::Result<boost::asio::ip::tcp::socket> Adopt(boost::asio::io_context& loop,
                                                     Accepted& connection) const;
  // The failure of accept4 with this error number: "accept tcp [::]:9555: accept4: too many
  // open files" (EMFILE).
  errors::Error AcceptError(int errnum) const;
  boost::asio::ip::tcp::acceptor& Acceptor() { return acceptor_; }

  std::string Address() const;
  unsigned short Port() const;

 private:
  explicit Listener(boost::asio::ip::tcp::acceptor acceptor);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  std::string address_;
};

}  // namespace httpserver::detail
