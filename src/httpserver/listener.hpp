// The listening socket: dual-stack IPv6 where the host allows, else IPv4; address reuse on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// GCC 12 reports a null dereference inside Asio's reactor once inlined into our code; the
// pointer is the scheduler's own thread record, never null there. Under ThreadSanitizer it
// also warns of the reactor's fences, which we never run: every socket call here blocks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#pragma GCC diagnostic pop

#include "errors/errors.hpp"

namespace httpserver::detail {

struct Accepted {
  boost::asio::ip::tcp::socket socket;
  std::string peer;  // "127.0.0.1:54321", "[::1]:54321"
};

struct AcceptFailure {
  int errnum;
  errors::Error error;  // "accept tcp [::]:9555: accept4: too many open files"
};

// "host:port" with a numeric host or none: the parts, or nothing when it is not of that form.
struct HostPort {
  std::string host;  // without brackets; empty for every interface
  unsigned short port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view address);

// "[::]:9555", "0.0.0.0:9555", "127.0.0.1:54321"; IPv4-mapped addresses as IPv4.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

class Listener {
 public:
  // Binds and listens. The error reads "listen tcp <address>: <call>: <reason>".
  static errors::Result<Listener> Listen(boost::asio::io_context& io, std::string_view address);

  std::expected<Accepted, AcceptFailure> Accept();
  // Wakes a blocked Accept, which then fails for good.
  void Shutdown();

  std::string Address() const;
  unsigned short Port() const;

 private:
  explicit Listener(boost::asio::ip::tcp::acceptor acceptor);
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;
};

}  // namespace httpserver::detail
