/*
 * Makes the standard error values and turns errors into responses. The not-found and
 * method-not-allowed handlers write no body and return an error value, which DefaultErrorHandler
 * can answer; OptionsHandler writes its 204 itself. Header fields set earlier, such as Allow, stay
 * on the response for the error answer.
 */
#include "errorhandler.hpp"

namespace httpserver {

ErrorValue NotFoundError() {
  return {404, "Not Found", nullptr};
}
ErrorValue MethodNotAllowedError() {
  return {405, "Method Not Allowed", nullptr};
}
ErrorValue InternalError() {
  return {500, "Internal Server Error", nullptr};
}

namespace detail {

namespace {

void SetAllowFromStore(Context& c) {
  if (const auto allow = c.Get(kAllowKey); allow && !allow->empty()) {
    c.Response().SetHeader("Allow", *allow);
  }
}

ErrorValue Resolve(const HandlerError& err) {
  const auto* value = std::get_if<ErrorValue>(&err);
  if (value == nullptr) return InternalError();
  // The inner value replaces the outer code and message altogether. Just one level is followed: an
  // inner value of the inner one is ignored.
  if (value->inner) return *value->inner;
  return *value;
}

}  // namespace

HandlerResult NotFoundHandler(Context&) {
  return std::unexpected(NotFoundError());
}

HandlerResult MethodNotAllowedHandler(Context& c) {
  SetAllowFromStore(c);
  return std::unexpected(MethodNotAllowedError());
}

HandlerResult OptionsHandler(Context& c) {
  SetAllowFromStore(c);
  c.Response().WriteHeader(204);
  return {};
}

std::string ErrorBody(std::string_view message, bool pretty) {
  std::string out = pretty ? "{\n  \"message\": " : "{\"message\":";
  AppendJSONString(out, message);
  out.append(pretty ? "\n}\n" : "}\n");
  return out;
}

void DefaultErrorHandler(const HandlerError& err, Context& c) {
  Response& response = c.Response();
  // A status already sent cannot be changed, and a JSON body would be appended to the handler's
  // own output.
  if (response.Committed()) return;
  const ErrorValue value = Resolve(err);
  if (c.Request().Method() == "HEAD") {
    response.WriteHeader(value.code);
    return;
  }
  // Header fields must be set before WriteHeader, which fixes the head.
  if (!response.GetHeader("Content-Type")) {
    response.SetHeader("Content-Type", "application/json; charset=UTF-8");
  }
  const std::string body = ErrorBody(value.message, c.HasQueryParam("pretty"));
  response.WriteHeader(value.code);
  if (auto written = response.Write(body); !written) c.Logger().Error(written.error().Text());
}

}  // namespace detail
}  // namespace httpserver
