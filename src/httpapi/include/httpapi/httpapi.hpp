// The seam between the HTTP server and the handlers it serves: an ordinary HTTP handler takes a
// response writer and a request. Neither side sees the other's library.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "errors/errors.hpp"

namespace httpapi {

// A parsed request as the handler sees it. Views stay valid for the duration of the call.
class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view Method() const = 0;
  // The request target as sent: path and query.
  virtual std::string_view Target() const = 0;
  // First occurrence of a header field, matched without regard to letter case.
  virtual std::optional<std::string_view> Header(std::string_view name) const = 0;
};

// The answer to one request. Nothing reaches the client before the handler returns: what it
// writes is collected, and the connection sends it once the handler is done.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Header fields of the answer; changes after the status was written have no effect.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void DelHeader(std::string_view name) = 0;
  virtual std::optional<std::string_view> GetHeader(std::string_view name) const = 0;

  // Fixes the status line and header fields. A second call is ignored.
  virtual void WriteHeader(int status) = 0;

  // Appends body bytes, writing the status (200 unless set) first. Fails when the answer cannot
  // take them: a status or method that allows no body, more than a Content-Length the handler
  // set.
  virtual errors::Status Write(std::span<const char> bytes) = 0;

  // Makes the answer stream: on HTTP/1.1 it goes out in chunks rather than with a length. The
  // bytes still leave only once the handler has returned.
  virtual errors::Status Flush() = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

}  // namespace httpapi
