#include "client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

namespace http = boost::beast::http;

namespace {
constexpr int kWaitMs = 5000;
}

// Compares names without regard to case and returns the first match; further fields of the same
// name can be found in fields.
std::optional<std::string> Reply::Header(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (boost::beast::iequals(boost::beast::string_view(field.data(), field.size()),
                              boost::beast::string_view(name.data(), name.size()))) {
      return value;
    }
  }
  return std::nullopt;
}

Client::Client(unsigned short port, const std::string& host) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return;
  }
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd_);
    // Resetting the descriptor keeps the destructor from closing it again, when its number may
    // already belong to another file.
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

unsigned short Client::LocalPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

namespace {

// A signal (another thread's stack dump, say) only interrupts the wait, which then goes on.
int Await(int fd, short events) {
  pollfd ready{fd, events, 0};
  int n;
  do {
    n = ::poll(&ready, 1, kWaitMs);
  } while (n < 0 && errno == EINTR);
  return n <= 0 ? 0 : ready.revents;
}

}  // namespace

// send may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
// into an error return instead of a SIGPIPE, which would by default end the test process.
bool Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t Client::SendRepeatedly(std::string_view piece, std::size_t total) {
  std::size_t sent = 0;
  for (std::size_t at = 0; sent < total;) {
    const int ready = Await(fd_, POLLOUT);
    if (ready == 0 || (ready & (POLLERR | POLLHUP)) != 0) break;
    const std::size_t want = std::min(piece.size() - at, total - sent);
    const ssize_t n = ::send(fd_, piece.data() + at, want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
    at = (at + static_cast<std::size_t>(n)) % piece.size();
  }
  return sent;
}

void Client::SetReceiveBuffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void Client::ShutdownSend() {
  ::shutdown(fd_, SHUT_WR);
}

bool Client::Fill() {
  if (eof_) return false;
  if (Await(fd_, POLLIN) == 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<Reply> Client::Read(bool head_request) {
  http::response_parser<http::string_body> parser;
  // Without eager the parser would stop after the header and not go on to the body in the same
  // call.
  parser.eager(true);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(1u << 20);
  // An answer to HEAD may announce a length but carries no body, so the parser must be told not to
  // wait for one.
  if (head_request) parser.skip(true);
  while (!parser.is_done()) {
    if (!pending_.empty()) {
      boost::beast::error_code ec;
      const auto used = parser.put(boost::asio::buffer(pending_), ec);
      // Drops only what the parser consumed; the rest is for the next round or for the next
      // response.
      pending_.erase(0, used);
      if (ec && ec != http::error::need_more) {
        ADD_FAILURE() << "answer does not parse: " << ec.message();
        return std::nullopt;
      }
      if (parser.is_done()) break;
      // Goes on with the buffered bytes as long as the parser makes progress; otherwise more input
      // is needed first.
      if (used > 0 && !ec) continue;
    }
    if (!Fill()) {
      // A timeout, or a close before the first byte of an answer, yields no reply.
      if (!eof_ || !parser.got_some()) return std::nullopt;
      boost::beast::error_code ec;
      // A body with neither a length nor chunks ends when the connection does, and this call tells
      // the parser so. An answer cut short fails here instead.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
    }
  }
  const auto& message = parser.get();
  Reply reply;
  reply.version = message.version();
  reply.status = static_cast<int>(message.result_int());
  reply.reason = std::string(message.reason());
  for (const auto& field : message) {
    reply.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = message.body();
  reply.chunked = message.chunked();
  return reply;
}

std::optional<Reply> Client::Get(std::string_view target) {
  if (!Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n")) return std::nullopt;
  return Read();
}

// Unread bytes, new data and a timeout all give false. Data that Fill picked up here stays in
// pending_ for a later Read.
bool Client::PeerClosed() {
  if (!pending_.empty()) return false;
  if (Fill()) return false;
  return eof_;
}

// Returns the bytes already buffered and those that arrive until the peer closes or stays silent
// for kWaitMs, and leaves pending_ empty.
std::string Client::ReadToClose() {
  while (Fill()) {
  }
  return std::exchange(pending_, {});
}
