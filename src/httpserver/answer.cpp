/*
 * Builds the bytes of one HTTP answer, head, framing and body, and leaves them in an Output for
 * the connection to write. Commit fixes the status line and fields but holds the framing back.
 * Write collects body bytes, and the first Send, caused by a full buffer or by Finish, decides the
 * framing and completes the head. WriteRefusal makes a whole answer without any of these steps.
 */
#include "answer.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "beastutil.hpp"
#include "text/calendar.hpp"
#include "text/list.hpp"
#include "text/trim.hpp"

namespace httpserver::detail {

namespace http = boost::beast::http;

std::string_view HttpDate(std::time_t t) {
  // One format per second and thread is plenty for a field with one-second resolution.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  // The view returned points into the thread's own string, so callers copy it before asking for
  // another second's date.
  if (t == cached_at) return cached;
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  cached.clear();
  text::AppendDateTime(cached, utc);
  cached.append(" GMT");
  cached_at = t;
  return cached;
}

std::array<boost::asio::const_buffer, 3> Output::Unsent() const {
  std::array<boost::asio::const_buffer, 3> pieces = {boost::asio::buffer(text),
                                                     boost::asio::buffer(body),
                                                     boost::asio::buffer(end.data(), end.size())};
  // Spreads the count of sent bytes over the pieces in order: with 100 bytes of text, 50 of body
  // and 120 sent, the text becomes empty and the body loses its first 20.
  std::size_t skip = sent_;
  for (auto& piece : pieces) {
    const std::size_t n = std::min(skip, piece.size());
    piece += n;
    skip -= n;
  }
  return pieces;
}

void Output::Clear() {
  // Swapping with an empty string releases the block; clear() would keep the capacity with an idle
  // connection.
  PoolString(text.get_allocator()).swap(text);
  PoolString(body.get_allocator()).swap(body);
  end = {};
  sent_ = 0;
}

std::string ReasonPhrase(int status) {
  const auto reason = Std(http::obsolete_reason(static_cast<http::status>(status)));
  // Beast names a code it does not know in angle brackets, so a leading '<' counts as no phrase:
  // 299 gives "status code 299".
  if (reason.empty() || reason.front() == '<') return "status code " + std::to_string(status);
  return std::string(reason);
}

namespace {

// Where the first line break in value is, or its size when it has none.
std::size_t LineBreak(std::string_view value) {
  // find gives npos, the largest value, for a missing character, so the minimum falls back to the
  // size.
  return std::min({value.find('\r'), value.find('\n'), value.size()});
}

template <typename Out>
void AppendField(Out& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  // A line break in a value would start a field of the handler's choosing: it goes out as a
  // blank, and the runs between breaks go out whole.
  for (std::size_t at = LineBreak(value); at < value.size(); at = LineBreak(value)) {
    out.append(value.substr(0, at)).push_back(' ');
    // Each break character is replaced on its own, so "a\r\nb" leaves as "a", two blanks and "b".
    value.remove_prefix(at + 1);
  }
  out.append(value).append("\r\n");
}

// Compares whole list elements without regard to case: "keep-alive, Close" matches, "closed" does
// not.
bool HasCloseToken(std::string_view value) {
  bool close = false;
  text::ForEachElement(value, ',', [&](std::string_view token) {
    close = close || boost::beast::iequals(Beast(text::Trim(token, text::kBlanks)), "close");
  });
  return close;
}

template <typename Out>
void AppendNumber(Out& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so to_chars cannot run out of room and its error
  // needs no check.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// The status and its reason phrase, as ReasonPhrase gives it.
template <typename Out>
void AppendStatus(Out& out, int status) {
  AppendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  const auto reason = Std(http::obsolete_reason(static_cast<http::status>(status)));
  if (reason.empty() || reason.front() == '<') {
    out.append("status code ");
    AppendNumber(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(reason);
  }
}

// Accepts digits alone: an empty value, a sign, a blank, trailing text as in "12a" or a number
// past 64 bits gives nullopt.
std::optional<std::uint64_t> ParseLength(std::string_view value) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return n;
}

}  // namespace

// The head made here has no closing empty line: the length, chunking and default connection fields
// depend on how the body turns out, and AppendHeadEnd adds them later.
void Answer::Commit(int status) {
  if (committed_) return;
  committed_ = true;
  bodyless_ = request_.head || (status >= 100 && status < 200) || status == 204 || status == 304;
  keep_alive_ = request_.keep_alive;
  head_.reserve(256);
  head_.append(request_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  AppendStatus(head_, status);
  head_.append("\r\n");
  bool has_date = false;
  for (const auto& field : header_) {
    const std::string_view name = Std(field.name_string());
    const std::string_view value = Std(field.value());
    if (boost::beast::iequals(field.name_string(), "Content-Length")) {
      declared_ = ParseLength(value);  // an unreadable length is dropped, not trusted
      continue;
    }
    // The framing is chosen in Decide, and a second statement of it from the handler could
    // contradict the one sent.
    if (boost::beast::iequals(field.name_string(), "Transfer-Encoding")) continue;
    if (boost::beast::iequals(field.name_string(), "Connection")) {
      // Remembered so that AppendHeadEnd does not add a second "Connection" field.
      own_connection_field_ = true;
      if (HasCloseToken(value)) keep_alive_ = false;
    }
    if (boost::beast::iequals(field.name_string(), "Date")) has_date = true;
    AppendField(head_, name, value);
  }
  if (!has_date) AppendField(head_, "Date", HttpDate(std::time(nullptr)));
}

errors::Status Answer::Write(std::span<const char> bytes) {
  if (!committed_) Commit(200);
  if (bodyless_) {
    // Success for HEAD lets a handler run the same code as for GET; the bytes are dropped and not
    // counted.
    if (request_.head) return {};
    return errors::Fail("http: request method or response status code does not allow body");
  }
  // Refused whole, before anything is counted: with 10 declared and 8 written, a write of 3 fails,
  // yet one of 2 still fits.
  if (declared_ && written_ + bytes.size() > *declared_) {
    return errors::Fail("http: wrote more than the declared Content-Length");
  }
  written_ += bytes.size();
  if (pending_.size() + bytes.size() >= kSendThreshold) {
    Send(false, bytes);  // the same one piece, without a copy past the pool's largest block
    return {};
  }
  // What collects stays below the threshold, at most 16383 bytes, so this one reservation lasts
  // until the next send.
  if (pending_.empty()) pending_.reserve(kSendThreshold - 1);  // a block of the pool's largest
  pending_.append(bytes.data(), bytes.size());
  return {};
}

errors::Status Answer::Flush() {
  if (!committed_) Commit(200);
  // Only sets a mark: Decide then no longer picks a computed length at the end, and an HTTP/1.1
  // answer without a declared one goes out in chunks.
  streaming_ = true;
  return {};
}

void Answer::Finish() {
  if (!committed_) Commit(200);
  // A client promised 10 bytes and given 4 would take the next answer for the rest, so the
  // connection must end. This comes before Send, which may still have to write "Connection:
  // close".
  if (declared_ && written_ < *declared_ && !bodyless_) keep_alive_ = false;
  Send(true);
}

// The first call settles the framing for good, since the head goes out with it. A 20000-byte first
// write without a declared length forces chunks on HTTP/1.1, or the connection's end on HTTP/1.0.
void Answer::Decide(bool finishing) {
  if (framing_ != Framing::Undecided) return;
  if (bodyless_) {
    framing_ = Framing::None;
  } else if (declared_ || (finishing && !streaming_)) {
    framing_ = Framing::Length;
  } else if (request_.version >= 11) {
    framing_ = Framing::Chunked;
  } else {
    framing_ = Framing::UntilClose;
    keep_alive_ = false;
  }
}

void Answer::AppendHeadEnd(std::size_t body) {
  switch (framing_) {
    case Framing::Length:
      output_.text.append("Content-Length: ");
      // Without a declared length this framing is chosen only when the first send is also the
      // last, so body is then the whole body.
      AppendNumber(output_.text, declared_ ? *declared_ : body);
      output_.text.append("\r\n");
      break;
    case Framing::Chunked:
      AppendField(output_.text, "Transfer-Encoding", "chunked");
      break;
    case Framing::None:
      // A HEAD answer tells the length the handler declared; none is computed from the dropped
      // bytes.
      if (declared_ && request_.head) {
        output_.text.append("Content-Length: ");
        AppendNumber(output_.text, *declared_);
        output_.text.append("\r\n");
      }
      break;
    case Framing::Undecided:
    case Framing::UntilClose:
      break;
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only a departure from the
  // default is stated.
  if (!own_connection_field_) {
    if (!keep_alive_ && request_.version >= 11) AppendField(output_.text, "Connection", "close");
    if (keep_alive_ && request_.version < 11) AppendField(output_.text, "Connection", "keep-alive");
  }
  output_.text.append("\r\n");
}

// The last call must come without more, because only pending_ moves into the output then.
void Answer::Send(bool last, std::span<const char> more) {
  Decide(last);
  const std::size_t body = pending_.size() + more.size();
  const bool framed_body = body > 0 && framing_ != Framing::None;
  // The last piece stays where it collected; one that goes out before the end is copied, in
  // one allocation for the text, not a doubling for each piece.
  PoolString& text = output_.text;
  text.reserve(text.size() + (head_sent_ ? 0 : head_.size() + 128) + (last ? 0 : body) + 32);
  if (!head_sent_) {
    text.append(head_);
    AppendHeadEnd(body);
    head_sent_ = true;
  }
  // A piece without body gets no chunk, as a chunk of size zero would end the answer early. The
  // size is in hexadecimal: 16384 bytes give "4000".
  if (framed_body && framing_ == Framing::Chunked) {
    char size_line[24];
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", body);
    text.append(size_line, static_cast<std::size_t>(n));
  }
  if (framed_body && last) {
    output_.body = std::move(pending_);
  } else if (framed_body) {
    text.append(pending_).append(more.data(), more.size());
    if (framing_ == Framing::Chunked) text.append("\r\n");
  }
  if (last && framing_ == Framing::Chunked) {
    // The end of the last chunk with body, then the empty chunk that ends the answer.
    output_.end = framed_body ? std::string_view("\r\n0\r\n\r\n") : std::string_view("0\r\n\r\n");
  }
  // Also makes the string definitely empty after the move above; after a copy it keeps its block
  // for the next piece.
  pending_.clear();
}

void WriteRefusal(Output& answer, int status) {
  answer.Clear();
  PoolString& output = answer.text;
  output.reserve(256);  // the whole answer: the text copied from within needs no move
  output.append("HTTP/1.1 ");
  // The status text serves twice, in the status line and as the body: for 400 it starts at 9 and
  // "400 Bad Request" gives a length of 15.
  const std::size_t text_at = output.size();
  AppendStatus(output, status);
  const std::size_t text_size = output.size() - text_at;
  output.append("\r\n");
  AppendField(output, "Content-Type", "text/plain; charset=utf-8");
  AppendField(output, "Connection", "close");
  AppendField(output, "Date", HttpDate(std::time(nullptr)));
  output.append("Content-Length: ");
  AppendNumber(output, text_size);
  output.append("\r\n\r\n");
  output.append(output, text_at, text_size);
}

}  // namespace httpserver::detail
