// The HTTP layer's writer of one answer on a connection: fixes the head at commit, collects
// the body so that a whole scrape leaves in a handful of pieces, and frames it (a length when
// the handler finished before anything had to go out, chunks on HTTP/1.1 once it streamed,
// the connection's end on HTTP/1.0). What is ready to go out is put in the connection's
// output, which the connection writes once the handler has returned.
//
// The header fields and the head they make live in storage of the answer's own, with the pool
// behind it for an answer with uncommonly many; the body collects in the pool: nothing an
// answer allocates stays behind in the heap, between the records of other connections.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "pool.hpp"

namespace httpserver::detail {

// IMF-fixdate for the "Date" field: "Tue, 07 Mar 2023 13:05:09 GMT"; valid until the next
// call on the same thread.
std::string_view HttpDate(std::time_t t);

// The header fields a handler sets, in the answer's own storage.
using AnswerFields = boost::beast::http::basic_fields<std::pmr::polymorphic_allocator<char>>;

// The standard reason phrase of a status code, or "status code N" for one without.
std::string ReasonPhrase(int status);

// What goes out on a connection once the handler has returned: the head with the framing and
// whatever body had to go out before the end, then the body's last piece where it collected,
// then the fixed end of its framing. The three leave in one gathered write, so the body that
// collected is not copied again.
class Output {
 public:
  explicit Output(BlockPool& pool)
      : text(PoolAllocator<char>(pool)), body(PoolAllocator<char>(pool)) {}

  PoolString text;
  PoolString body;
  std::string_view end;  // text of static storage

  std::size_t Size() const { return text.size() + body.size() + end.size(); }
  bool Sent() const { return sent_ == Size(); }
  // The bytes not written yet.
  std::array<boost::asio::const_buffer, 3> Unsent() const;
  void Consume(std::size_t n) { sent_ += n; }
  // Empties the output and gives back its storage.
  void Clear();

 private:
  std::size_t sent_ = 0;
};

struct AnswerRequest {
  unsigned version = 11;   // 10 or 11
  bool head = false;       // a HEAD request: no body goes out
  bool keep_alive = true;  // the client asked to keep the connection
};

class Answer {
 public:
  // Body bytes that collect before they go out as one piece (a chunk, once streaming).
  static constexpr std::size_t kSendThreshold = 16 * 1024;

  Answer(Output& output, BlockPool& pool, AnswerRequest request)
      : output_(output),
        request_(request),
        upstream_(pool),
        arena_(inline_.data(), inline_.size(), &upstream_),
        header_(&arena_),
        head_(&arena_),
        pending_(PoolAllocator<char>(pool)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  AnswerFields& Header() { return header_; }
  const AnswerFields& Header() const { return header_; }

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

  // Room for the fields and head of an ordinary answer.
  static constexpr std::size_t kInlineBytes = 1024;

  void Decide(bool finishing);
  void AppendHeadEnd(std::size_t body);
  // Sends what is pending and more after it as one piece.
  void Send(bool last, std::span<const char> more = {});

  Output& output_;
  const AnswerRequest request_;
  alignas(std::max_align_t) std::array<std::byte, kInlineBytes> inline_;
  PoolResource upstream_;
  std::pmr::monotonic_buffer_resource arena_;
  AnswerFields header_;
  bool committed_ = false;
  bool bodyless_ = false;  // HEAD, 1xx, 204, 304
  bool streaming_ = false;
  bool head_sent_ = false;
  bool keep_alive_ = true;
  bool own_connection_field_ = false;  // the handler set "Connection" itself
  Framing framing_ = Framing::Undecided;
  std::optional<std::uint64_t> declared_;  // a Content-Length the handler set
  std::uint64_t written_ = 0;
  std::pmr::string head_;
  PoolString pending_;
};

// Puts in output the plain-text answer to a request refused before routing (400, 431, 503);
// the connection closes after it.
void WriteRefusal(Output& output, int status);

}  // namespace httpserver::detail
