// A test client over a real loopback socket: sends raw bytes, parses answers with Beast's
// response parser, and never waits longer than a few seconds for anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Reply {
  unsigned version = 0;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool chunked = false;

  // The first field of that name, matched without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

class Client {
 public:
  // Connects to host (IPv4 or IPv6 literal) and port; Connected() tells whether it worked.
  explicit Client(unsigned short port, const std::string& host = "127.0.0.1");
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  bool Connected() const { return fd_ >= 0; }
  // Shrinks the socket's receive buffer, so that a client that stops reading soon stops the
  // server's writes.
  void SetReceiveBuffer(int bytes);
  unsigned short LocalPort() const;

  // Sends everything; false when the server closed or reset the connection first.
  bool Send(std::string_view bytes);
  // Sends piece again and again, up to total bytes or until the server has taken nothing for
  // a few seconds; the bytes sent, fewer than total when the server closed or reset first.
  std::size_t SendRepeatedly(std::string_view piece, std::size_t total);
  // Ends the sending side: the server reads the end of the stream.
  void ShutdownSend();
  // One answer; nothing when the connection ended or nothing complete came in time.
  std::optional<Reply> Read(bool head_request = false);
  std::optional<Reply> Get(std::string_view target);
  // True when the server ends the connection (end of file or reset) before any more bytes.
  bool PeerClosed();
  // Raw bytes up to the end of the connection.
  std::string ReadToClose();

 private:
  // One receive into pending_, waiting at most a few seconds; false at end or on failure.
  bool Fill();

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};
