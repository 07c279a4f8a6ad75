/*
 * Opens the listening socket and hands accepted connections to event loops. Listen parses the
 * address, opens an acceptor and takes it through address reuse, bind, listen and non-blocking
 * mode, stopping at the first failure with the name of the call. Accept then yields a bare
 * descriptor owned by an Accepted, and Adopt configures it and moves it into a socket of the given
 * loop. Until Adopt succeeds the Accepted stays the owner and closes the descriptor when
 * destroyed.
 */
#include "listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>

#include "beastutil.hpp"

namespace httpserver::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Keep-alive probes find peers that vanished without a word; 180 s before the first and between.
constexpr int kKeepAliveSeconds = 180;
// Room for a few whole answers (a scrape is some 10 KiB): a client that never reads pins no
// more of the kernel's memory than that.
constexpr int kSendBuffer = 64 * 1024;

// The error number of the first option that could not be set, or 0.
int ConfigureConnection(int fd) {
  const int on = 1;
  struct Option {
    int level;
    int name;
    const int* value;
  };
  const Option options[] = {
      // Without it Nagle's algorithm and the client's delayed ACK add ~40 ms to every answer.
      {IPPROTO_TCP, TCP_NODELAY, &on},
      {SOL_SOCKET, SO_SNDBUF, &kSendBuffer},
      {SOL_SOCKET, SO_KEEPALIVE, &on},
      {IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds},
      {IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds},
  };
  for (const Option& o : options) {
    // The size is that of an int, which each option in the table takes. Returning at once keeps
    // errno from being overwritten by a later call; options set before the failure stay set.
    if (::setsockopt(fd, o.level, o.name, o.value, sizeof *o.value) != 0) return errno;
  }
  return 0;
}

errors::Error ListenError(std::string_view address, std::string_view call,
                          const boost::system::error_code& ec) {
  return errors::Error("listen tcp " + std::string(address) + ": " + std::string(call) + ": " +
                       ErrorText(ec));
}

// One IPv6 socket for IPv4 and IPv6 clients, or nothing when the host cannot do that.
std::optional<tcp::acceptor> OpenDualStack(net::io_context& io) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (ec) return std::nullopt;
  // Must come before bind: the option decides whether the bound socket also takes IPv4 clients,
  // which then appear with IPv4-mapped addresses.
  acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec) return std::nullopt;
  return acceptor;
}

}  // namespace

std::optional<HostPort> SplitHostPort(std::string_view address) {
  // The last colon separates the port, so "[::1]:8080" gives "[::1]" and "8080". A bare "::1:8080"
  // is refused below, since its colons could belong to either part.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned short number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be a number that fits 16 bits: "80x" stops before the end and "65536" is
  // out of range, so both are refused. "0" is accepted and lets the system choose a port at bind.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  return HostPort{std::string(host), number};
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  const auto port = std::to_string(endpoint.port());
  const net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string() + ":" + port;
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

errors::Result<Listener> Listener::Listen(net::io_context& io, std::string_view address) {
  const auto parts = SplitHostPort(address);
  if (!parts) {
    return errors::Fail("listen tcp " + std::string(address) + ": address " + std::string(address) +
                        ": missing port in address");
  }
  boost::system::error_code ec;
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint endpoint;
  if (parts->host.empty()) {
    acceptor = OpenDualStack(io);
    // The endpoint must match the family of the open socket. Without a dual-stack socket it falls
    // back to the IPv4 wildcard, and the acceptor is opened for that below.
    endpoint =
        acceptor ? tcp::endpoint(tcp::v6(), parts->port) : tcp::endpoint(tcp::v4(), parts->port);
  } else {
    // Parses numeric addresses and looks up no names, so "localhost" ends in the error below.
    const auto ip = net::ip::make_address(parts->host, ec);
    if (ec) {
      return errors::Fail("listen tcp " + std::string(address) + ": address " + parts->host +
                          ": not a numeric address");
    }
    endpoint = tcp::endpoint(ip, parts->port);
  }
  if (!acceptor) {
    acceptor.emplace(io);
    acceptor->open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(ListenError(address, "socket", ec));
  }
  // Set before bind to have effect there: a restarted server can then take its port again while
  // old connections linger in TIME_WAIT.
  acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return std::unexpected(ListenError(address, "setsockopt", ec));
  acceptor->bind(endpoint, ec);
  if (ec) return std::unexpected(ListenError(address, "bind", ec));
  acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ListenError(address, "listen", ec));
  // Accept calls accept4 on the native handle, which would otherwise block the thread when no
  // connection is pending instead of giving EAGAIN.
  acceptor->non_blocking(true, ec);
  if (ec) return std::unexpected(ListenError(address, "fcntl", ec));
  return Listener(std::move(*acceptor));
}

Listener::Listener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {
  boost::system::error_code ec;
  // Read back after bind, so the address shows the port really chosen when 0 was asked for. Adopt
  // needs the protocol to assign descriptors of the right family.
  const auto local = acceptor_.local_endpoint(ec);
  protocol_ = local.protocol();
  address_ = FormatEndpoint(local);
}

std::string Listener::Address() const {
  return address_;
}

unsigned short Listener::Port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

Accepted::~Accepted() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Accepted::Peer() const {
  tcp::endpoint peer;
  // The capacity, not the size: a fresh endpoint has the size of an IPv4 address, which would cut
  // an IPv6 one short. The resize below then sets the length the kernel reported.
  socklen_t length = static_cast<socklen_t>(peer.capacity());
  if (::getpeername(fd_, peer.data(), &length) != 0) return "unknown";
  peer.resize(length);
  return FormatEndpoint(peer);
}

std::expected<Accepted, int> Listener::Accept() {
  // The new descriptor does not inherit these flags from the listening socket on Linux. Setting
  // them in the call leaves no moment in which a concurrent fork and exec could carry it along.
  const int fd =
      ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  return Accepted(fd);
}

errors::Result<tcp::socket> Listener::Adopt(net::io_context& loop, Accepted& connection) const {
  if (const int errnum = ConfigureConnection(connection.Get()); errnum != 0) {
    return errors::Fail("setsockopt: " + errors::Describe(errnum));
  }
  tcp::socket socket(loop);
  boost::system::error_code ec;
  // Registers the descriptor with the loop's epoll set: the one step here that can run out of
  // something shared (the user's epoll watches).
  socket.assign(protocol_, connection.Get(), ec);
  if (ec) return errors::Fail("epoll_ctl: " + ErrorText(ec));
  // Given up only once the socket owns it. Released earlier, a failed assign would leave it open
  // with no owner; not released, both would close the same number.
  connection.Release();
  return socket;
}

errors::Error Listener::AcceptError(int errnum) const {
  return errors::Error("accept tcp " + address_ + ": accept4: " + errors::Describe(errnum), errnum);
}

}  // namespace httpserver::detail
