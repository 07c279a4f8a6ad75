// What the soak's load and hostile clients share: stamped events on standard output, descriptors
// and a keep-alive HTTP connection to the exporter that reads whole answers.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace soak {

// Wall-clock seconds with six decimals. The zero padding keeps the fraction right: 42 us past
// second 1700000000 gives "1700000000.000042", not "1700000000.42".
inline std::string Stamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return text;
}

// Inline, so every source file that includes this header shares one mutex.
inline std::mutex outMutex;

// The lock is held until the whole text is out, so lines from different threads do not mix even
// when write takes a text in parts. An interrupted write is retried; after another failure the
// rest of the text is dropped.
inline void WriteOut(const std::string& text) {
  std::lock_guard lock(outMutex);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The line is put together before the lock is taken, so two threads can print in a slightly
// different order than their stamps.
inline void Event(const std::string& what) {
  WriteOut(Stamp() + " " + what + "\n");
}

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so the destructor of the
// moved-from object closes nothing and each descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Fields keep their defaults when the answer lacks the header. The body is stored as received
// after removing any chunk framing; gzip content is not unpacked.
struct Response {
  int status = 0;
  std::string contentType;
  std::string contentEncoding;
  std::string date;
  bool hasLength = false;
  std::string body;
};

inline std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result.
inline std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// 16 << 20 is 16,777,216 bytes. The limit holds for the unread buffer, for a declared
// Content-Length and for the joined chunks.
constexpr std::size_t kMaxAnswer = 16 << 20;

// One keep-alive connection to the exporter; Get sends a scrape and reads its whole answer.
class Connection {
 public:
  // A receive buffer of `receiveBuffer` bytes when not 0 (set before connecting, so the window
  // the exporter sees is small from the start).
  static std::expected<Connection, std::string> Open(std::uint16_t port, int receiveBuffer = 0) {
    // Owned from the start, so the early returns below close the socket.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    if (receiveBuffer > 0) {
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    const timeval limit{5, 0};  // a scrape not answered in 5 s counts as lost
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Sends small pieces at once instead of holding them back for an acknowledgement, which
    // matters to callers that trickle single bytes.
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      return std::unexpected(std::string("connect: ") + std::strerror(errno));
    }
    return Connection(std::move(fd), port);
  }

  // Reads exactly one answer. Answers still owed from earlier requests must be read first, or this
  // call returns one of those instead of its own.
  std::expected<Response, std::string> Get(bool gzip) {
    std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nUser-Agent: soak_client\r\n";
    if (gzip) request += "Accept-Encoding: gzip\r\n";
    request += "\r\n";
    if (auto sent = Send(request); !sent) return std::unexpected(sent.error());
    return ReadAnswer();
  }

  // Also used alone, after a caller has written its request through Send. Bytes past this answer
  // stay in in_ for the next call.
  std::expected<Response, std::string> ReadAnswer() {
    Response response;
    if (auto head = ReadHead(response); !head) return std::unexpected(head.error());
    return response;
  }

  // Whether the exporter closes the connection within `ms` and sends nothing more first.
  bool ClosesWithin(int ms) {
    // Bytes already buffered count as something more sent, so the socket need not be asked.
    if (!in_.empty()) return false;
    // 1500 ms becomes {1, 500000}. A zero timeout would mean waiting without limit, so `ms` must
    // be positive. The limit stays on the socket afterwards.
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    for (;;) {
      const ssize_t n = ::recv(fd_.Get(), &byte, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      // A reset counts as closed, as an orderly end does; a received byte or a timeout gives
      // false.
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  }

  int Handle() const { return fd_.Get(); }
  std::uint16_t Port() const { return port_; }

  std::expected<void, std::string> Send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
      // process.
      const ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::string("send: ") + std::strerror(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  Connection(Fd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}

  // Appends what one successful recv yields, which may be part of an answer or run into the next
  // one. Fill and FillUntil call it until they have enough.
  std::expected<void, std::string> ReadMore() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return std::unexpected("connection closed by the exporter");
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return std::unexpected("no answer in time");
      }
      if (n < 0) return std::unexpected(std::string("recv: ") + std::strerror(errno));
      // Tested before appending, so in_ never grows past the limit.
      if (in_.size() + static_cast<std::size_t>(n) > kMaxAnswer) {
        return std::unexpected("answer larger than 16 MiB");
      }
      in_.append(buf, static_cast<std::size_t>(n));
      return {};
    }
  }

  // Until `count` bytes are buffered.
  std::expected<void, std::string> Fill(std::size_t count) {
    while (in_.size() < count) {
      if (auto more = ReadMore(); !more) return more;
    }
    return {};
  }

  // Until the buffer holds `what`; yields its position.
  std::expected<std::size_t, std::string> FillUntil(std::string_view what) {
    for (;;) {
      // Searches the whole buffer again after each read, so a delimiter split between two reads is
      // still found.
      if (const auto at = in_.find(what); at != std::string::npos) return at;
      if (auto more = ReadMore(); !more) return std::unexpected(more.error());
    }
  }

  // Takes the body as well as the head, choosing between chunks and Content-Length once the header
  // lines are read.
  std::expected<void, std::string> ReadHead(Response& response) {
    const auto end = FillUntil("\r\n\r\n");
    if (!end) return std::unexpected(end.error());
    // A copy, because the views below point into it while in_ is erased and refilled.
    const std::string head = in_.substr(0, *end);
    in_.erase(0, *end + 4);
    std::string_view rest = head;
    const auto lineEnd = rest.find("\r\n");
    const std::string_view statusLine = rest.substr(0, lineEnd);
    // The cut above removed the final line break, so the last line has none and npos marks the
    // end.
    rest = lineEnd == std::string_view::npos ? "" : rest.substr(lineEnd + 2);
    if (!statusLine.starts_with("HTTP/1.1 ") || statusLine.size() < 12) {
      return std::unexpected("bad status line: " + std::string(statusLine.substr(0, 60)));
    }
    // "HTTP/1.1 " is nine characters, so the code sits at 9 to 11 and the line needs at least 12:
    // "HTTP/1.1 200 OK" gives 200.
    std::from_chars(statusLine.data() + 9, statusLine.data() + 12, response.status);
    std::optional<std::size_t> length;
    bool chunked = false;
    while (!rest.empty()) {
      const auto at = rest.find("\r\n");
      const std::string_view line = rest.substr(0, at);
      rest = at == std::string_view::npos ? "" : rest.substr(at + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected("bad header line");
      const std::string name = Lower(line.substr(0, colon));
      const std::string_view value = Trim(line.substr(colon + 1));
      if (name == "content-type") response.contentType = value;
      if (name == "content-encoding") response.contentEncoding = value;
      if (name == "date") response.date = value;
      if (name == "transfer-encoding") chunked = Lower(value) == "chunked";
      if (name == "content-length") {
        std::size_t n = 0;
        std::from_chars(value.data(), value.data() + value.size(), n);
        length = n;
        response.hasLength = true;
      }
    }
    // Chunked framing wins over a Content-Length, as HTTP/1.1 requires.
    if (chunked) return ReadChunked(response.body);
    if (!length) return std::unexpected("answer without Content-Length on a keep-alive connection");
    // Checked before Fill, so an oversized answer is refused at once rather than after reading up
    // to the limit.
    if (*length > kMaxAnswer) return std::unexpected("answer larger than 16 MiB");
    if (auto filled = Fill(*length); !filled) return filled;
    response.body = in_.substr(0, *length);
    in_.erase(0, *length);
    return {};
  }

  // Joins the chunks without their framing: "5\r\nhello\r\n0\r\n\r\n" appends "hello", then the
  // zero size ends the body.
  std::expected<void, std::string> ReadChunked(std::string& body) {
    for (;;) {
      const auto end = FillUntil("\r\n");
      if (!end) return std::unexpected(end.error());
      std::size_t size = 0;
      // Parsing stops at the first character that is not a hex digit, so an extension is ignored:
      // "1a;x" gives 26.
      const auto [ptr, ec] = std::from_chars(in_.data(), in_.data() + *end, size, 16);
      if (ec != std::errc() || ptr == in_.data()) return std::unexpected("bad chunk size");
      in_.erase(0, *end + 2);
      if (size == 0) {
        const auto trailer = FillUntil("\r\n");  // no trailer fields are expected
        if (!trailer) return std::unexpected(trailer.error());
        // Removes the empty line that closes the body; left in place, it would stand before the
        // next status line.
        in_.erase(0, *trailer + 2);
        return {};
      }
      if (body.size() + size > kMaxAnswer) return std::unexpected("answer larger than 16 MiB");
      if (auto filled = Fill(size + 2); !filled) return filled;
      body.append(in_, 0, size);
      // The two extra bytes are the line break after the chunk's data, which is not part of the
      // body.
      in_.erase(0, size + 2);
    }
  }

  Fd fd_;
  std::uint16_t port_;
  // Received bytes not yet consumed. After a complete answer it is empty or begins with what
  // followed that answer.
  std::string in_;
};

}  // namespace soak
