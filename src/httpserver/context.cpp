/*
 * Gives handlers their view of an answer and a small store of values for the request. Response
 * passes fields and body bytes on to the underlying Answer and keeps the status, the size and
 * whether the head is fixed. The first Write or Flush commits the current status when WriteHeader
 * has not done so.
 */
#include "httpserver/context.hpp"

#include <algorithm>
#include <stdexcept>

#include "answer.hpp"
#include "beastutil.hpp"
#include "logger.hpp"
#include "path.hpp"

namespace httpserver {

// Replaces every field of that name, whatever its case.
void Response::SetHeader(std::string_view name, std::string_view value) {
  answer_.Header().set(detail::Beast(name), detail::Beast(value));
}

void Response::DelHeader(std::string_view name) {
  answer_.Header().erase(detail::Beast(name));
}

std::optional<std::string_view> Response::GetHeader(std::string_view name) const {
  const auto& header = std::as_const(answer_).Header();
  const auto it = header.find(detail::Beast(name));
  if (it == header.end()) return std::nullopt;
  // The view points into the stored field, so changing or deleting that field ends its validity.
  return detail::Std(it->value());
}

void Response::WriteHeader(int status) {
  if (committed_) {
    logger_.Warn("response already committed");
    return;
  }
  // Checked before any state changes, so after the throw for 99 or 1000 a valid status can still
  // be committed.
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  status_ = status;
  answer_.Commit(status);
  committed_ = true;
}

errors::Status Response::Write(std::span<const char> bytes) {
  if (!committed_) WriteHeader(status_);
  auto written = answer_.Write(bytes);
  // Counts the bytes the answer accepted, which for a HEAD request includes those it drops.
  if (written) size_ += static_cast<std::int64_t>(bytes.size());
  return written;
}

errors::Status Response::Flush() {
  if (!committed_) WriteHeader(status_);
  return answer_.Flush();
}

detail::AnswerFields& Response::Header() {
  return answer_.Header();
}

bool Context::HasQueryParam(std::string_view name) const {
  return httpserver::HasQueryParam(query_, name);
}

void Context::Set(std::string_view key, std::string value) {
  // A linear search keeps one entry for each key, and setting a key again replaces its value.
  const auto it = std::find_if(store_.begin(), store_.end(),
                               [&](const auto& entry) { return entry.first == key; });
  if (it != store_.end()) {
    it->second = std::move(value);
  } else {
    store_.emplace_back(std::string(key), std::move(value));
  }
}

std::optional<std::string_view> Context::Get(std::string_view key) const {
  const auto it = std::find_if(store_.begin(), store_.end(),
                               [&](const auto& entry) { return entry.first == key; });
  if (it == store_.end()) return std::nullopt;
  return it->second;
}

HandlerFunc WrapHandler(httpapi::Handler handler) {
  return [handler = std::move(handler)](Context& c) -> HandlerResult {
    handler(c.Response(), c.Request());
    // A plain handler has no result to pass on, so this reports success and the handler must write
    // its own error answers.
    return {};
  };
}

}  // namespace httpserver
