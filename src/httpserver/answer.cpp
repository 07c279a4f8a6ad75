#include "answer.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "beastutil.hpp"
#include "consolelog/consolelog.hpp"
#include "httpapi/list.hpp"

namespace httpserver::detail {

namespace http = boost::beast::http;

std::string HttpDate(std::time_t t) {
  // One format per second and thread is plenty for a field with one-second resolution.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  if (t == cached_at) return cached;
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT",
                              consolelog::WeekdayName(utc.tm_wday).data(), utc.tm_mday,
                              consolelog::MonthName(utc.tm_mon).data(), utc.tm_year + 1900,
                              utc.tm_hour, utc.tm_min, utc.tm_sec);
  cached.assign(buf, static_cast<std::size_t>(n));
  cached_at = t;
  return cached;
}

std::string ReasonPhrase(int status) {
  const auto reason = Std(http::obsolete_reason(static_cast<http::status>(status)));
  if (reason.empty() || reason.front() == '<') return "status code " + std::to_string(status);
  return std::string(reason);
}

namespace {

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  // A line break in a value would start a field of the handler's choosing.
  for (const char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

bool HasCloseToken(std::string_view value) {
  bool close = false;
  httpapi::ForEachElement(value, ',', [&](std::string_view token) {
    close = close || boost::beast::iequals(Beast(TrimBlanks(token)), "close");
  });
  return close;
}

std::optional<std::uint64_t> ParseLength(std::string_view value) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size() || value.empty()) return std::nullopt;
  return n;
}

}  // namespace

void Answer::Commit(int status) {
  if (committed_) return;
  committed_ = true;
  bodyless_ = request_.head || (status >= 100 && status < 200) || status == 204 || status == 304;
  keep_alive_ = request_.keep_alive;
  head_.reserve(256);
  head_.append(request_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  head_.append(std::to_string(status)).append(" ").append(ReasonPhrase(status)).append("\r\n");
  bool has_date = false;
  for (const auto& field : header_) {
    const std::string_view name = Std(field.name_string());
    const std::string_view value = Std(field.value());
    if (boost::beast::iequals(field.name_string(), "Content-Length")) {
      declared_ = ParseLength(value);  // an unreadable length is dropped, not trusted
      continue;
    }
    if (boost::beast::iequals(field.name_string(), "Transfer-Encoding")) continue;
    if (boost::beast::iequals(field.name_string(), "Connection")) {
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
    if (request_.head) return {};
    return errors::Fail("http: request method or response status code does not allow body");
  }
  if (declared_ && written_ + bytes.size() > *declared_) {
    return errors::Fail("http: wrote more than the declared Content-Length");
  }
  // One allocation for what collects before a send, not one for every doubling of it.
  if (pending_.capacity() < kSendThreshold) pending_.reserve(kSendThreshold);
  pending_.append(bytes.data(), bytes.size());
  written_ += bytes.size();
  if (pending_.size() >= kSendThreshold) Send(false);
  return {};
}

errors::Status Answer::Flush() {
  if (!committed_) Commit(200);
  streaming_ = true;
  return {};
}

void Answer::Finish() {
  if (!committed_) Commit(200);
  if (declared_ && written_ < *declared_ && !bodyless_) keep_alive_ = false;
  Send(true);
}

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

void Answer::AppendHeadEnd(std::string& out) const {
  switch (framing_) {
    case Framing::Length:
      AppendField(out, "Content-Length", std::to_string(declared_ ? *declared_ : pending_.size()));
      break;
    case Framing::Chunked:
      AppendField(out, "Transfer-Encoding", "chunked");
      break;
    case Framing::None:
      if (declared_ && request_.head)
        AppendField(out, "Content-Length", std::to_string(*declared_));
      break;
    case Framing::Undecided:
    case Framing::UntilClose:
      break;
  }
  if (!own_connection_field_) {
    if (!keep_alive_ && request_.version >= 11) AppendField(out, "Connection", "close");
    if (keep_alive_ && request_.version < 11) AppendField(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
}

void Answer::Send(bool last) {
  Decide(last);
  if (!head_sent_) {
    output_.append(head_);
    AppendHeadEnd(output_);
    head_sent_ = true;
  }
  if (!pending_.empty() && framing_ == Framing::Chunked) {
    char size_line[24];
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", pending_.size());
    output_.append(size_line, static_cast<std::size_t>(n)).append(pending_).append("\r\n");
  } else if (!pending_.empty() && framing_ != Framing::None) {
    output_.append(pending_);
  }
  if (last && framing_ == Framing::Chunked) output_.append("0\r\n\r\n");
  pending_.clear();
}

std::string Refusal(int status) {
  const std::string text = std::to_string(status) + " " + ReasonPhrase(status);
  std::string out = "HTTP/1.1 " + text + "\r\n";
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Connection", "close");
  AppendField(out, "Date", HttpDate(std::time(nullptr)));
  AppendField(out, "Content-Length", std::to_string(text.size()));
  out.append("\r\n").append(text);
  return out;
}

}  // namespace httpserver::detail
