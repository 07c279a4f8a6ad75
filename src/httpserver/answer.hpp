// The HTTP layer's writer of one answer on a connection: fixes the head at commit, collects
// the body so that a whole scrape leaves in a handful of pieces, and frames it (a length when
// the handler finished before anything had to go out, chunks on HTTP/1.1 once it streamed,
// the connection's end on HTTP/1.0). What is ready to go out is appended to the connection's
// output, which the connection writes once the handler has returned.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace httpserver::detail {

// IMF-fixdate for the "Date" field: "Tue, 07 Mar 2023 13:05:09 GMT".
std::string HttpDate(std::time_t t);

// The standard reason phrase of a status code, or "status code N" for one without.
std::string ReasonPhrase(int status);

struct AnswerRequest {
  unsigned version = 11;   // 10 or 11
  bool head = false;       // a HEAD request: no body goes out
  bool keep_alive = true;  // the client asked to keep the connection
};

class Answer {
 public:
  // Body bytes that collect before they go out as one piece (a chunk, once streaming).
  static constexpr std::size_t kSendThreshold = 16 * 1024;

  Answer(std::string& output, AnswerRequest request) : output_(output), request_(request) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  boost::beast::http::fields& Header() { return header_; }
  const boost::beast::http::fields& Header() const { return header_; }

  // Fixes the status line and header fields; later changes to the header map have no effect.
  // A second call is ignored.
  void Commit(int status);
  bool Committed() const { return committed_; }
  errors::Status Write(std::span<const char> bytes);
  // From here on the answer streams; nothing goes out before the buffer fills or it ends.
  errors::Status Flush();
  // Ends the answer, committing 200 when nothing was.
  void Finish();
  // Whether the connection can carry another request after this answer.
  bool KeepAlive() const { return keep_alive_; }

 private:
  enum class Framing { Undecided, None, Length, Chunked, UntilClose };

  void Decide(bool finishing);
  void AppendHeadEnd(std::string& out) const;
  void Send(bool last);

  std::string& output_;
  const AnswerRequest request_;
  boost::beast::http::fields header_;
  bool committed_ = false;
  bool bodyless_ = false;  // HEAD, 1xx, 204, 304
  bool streaming_ = false;
  bool head_sent_ = false;
  bool keep_alive_ = true;
  bool own_connection_field_ = false;  // the handler set "Connection" itself
  Framing framing_ = Framing::Undecided;
  std::optional<std::uint64_t> declared_;  // a Content-Length the handler set
  std::uint64_t written_ = 0;
  std::string head_;
  std::string pending_;
};

// The plain-text answer to a request refused before routing (400, 431, 503); the connection
// closes after it.
std::string Refusal(int status);

}  // namespace httpserver::detail
