// What a route handler sees of one request: the request, the response wrapper it answers
// through, the matched route and a small store; and what it can hand back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/errors.hpp"
#include "httpapi/httpapi.hpp"

namespace httpserver {

namespace detail {
class Answer;
}
class Logger;
class Context;

// The value an error answer is built from: status code and message. Error answers carry only
// the message, never the text of an underlying error.
struct ErrorValue {
  int code = 500;
  std::string message;
  std::shared_ptr<const ErrorValue> inner;  // the cause, when it is itself an error value
};

ErrorValue NotFoundError();          // 404 "Not Found"
ErrorValue MethodNotAllowedError();  // 405 "Method Not Allowed"
ErrorValue InternalError();          // 500 "Internal Server Error"

// What a handler or step hands to the error handler; any plain error answers as InternalError.
using HandlerError = std::variant<ErrorValue, errors::Error>;
using HandlerResult = std::expected<void, HandlerError>;
using HandlerFunc = std::function<HandlerResult(Context&)>;
// A step wraps the handler of every request.
using MiddlewareFunc = std::function<HandlerFunc(HandlerFunc)>;
using ErrorHandlerFunc = std::function<void(const HandlerError&, Context&)>;

// Thrown by a handler to abandon its answer: the connection is closed, cutting the answer off,
// and nothing is logged. Deliberately not a std::exception, so that no handler's own catch of
// std::exception swallows it.
struct AbortHandler {};

// The response every handler writes to. Records the status, counts the body bytes, and knows
// whether the status line and header fields have gone to the HTTP layer.
class Response final : public httpapi::ResponseWriter {
 public:
  Response(detail::Answer& answer, const Logger& logger) : answer_(answer), logger_(logger) {}

  void SetHeader(std::string_view name, std::string_view value) override;
  void DelHeader(std::string_view name) override;
  std::optional<std::string_view> GetHeader(std::string_view name) const override;
  // Ignored once committed; otherwise records the status and fixes the head.
  void WriteHeader(int status) override;
  // Commits with the recorded status first when needed.
  errors::Status Write(std::span<const char> bytes) override;
  errors::Status Flush() override;

  int Status() const { return status_; }
  std::int64_t Size() const { return size_; }
  bool Committed() const { return committed_; }

 private:
  detail::Answer& answer_;
  const Logger& logger_;
  int status_ = 200;
  std::int64_t size_ = 0;
  bool committed_ = false;
};

class Context {
 public:
  Context(const httpapi::Request& request, httpserver::Response& response, std::string_view path,
          std::string_view query, const httpserver::Logger& logger,
          const ErrorHandlerFunc& error_handler)
      : request_(request),
        response_(response),
        path_(path),
        query_(query),
        logger_(logger),
        error_handler_(error_handler) {}

  const httpapi::Request& Request() const { return request_; }
  httpserver::Response& Response() { return response_; }
  // The matched route's path; empty when no route matched.
  std::string_view Path() const { return path_; }
  // The raw query string, without "?".
  std::string_view QueryString() const { return query_; }
  bool HasQueryParam(std::string_view name) const;

  void Set(std::string_view key, std::string value);
  std::optional<std::string_view> Get(std::string_view key) const;

  const httpserver::Logger& Logger() const { return logger_; }
  // Answers with the error through the server's error handler (nothing when committed).
  void Error(const HandlerError& err) { error_handler_(err, *this); }

 private:
  const httpapi::Request& request_;
  httpserver::Response& response_;
  std::string_view path_;
  std::string_view query_;
  const httpserver::Logger& logger_;
  const ErrorHandlerFunc& error_handler_;
  std::vector<std::pair<std::string, std::string>> store_;
};

// Turns an ordinary HTTP handler into a route handler that always reports success: the
// handler's own status, header fields and body reach the client as it wrote them.
HandlerFunc WrapHandler(httpapi::Handler handler);

}  // namespace httpserver
