// The server's own handlers and its error handler.
#pragma once

#include <string>
#include <string_view>

#include "httpserver/context.hpp"
#include "logger.hpp"

namespace httpserver::detail {

// The store key through which routing hands the allowed-methods list to the handlers below.
inline constexpr std::string_view kAllowKey = "allow";

HandlerResult NotFoundHandler(Context& c);
// Sets "Allow" from the store when present; answers the method-not-allowed error value.
HandlerResult MethodNotAllowedHandler(Context& c);
// Sets "Allow" from the store when present; answers 204 without a body.
HandlerResult OptionsHandler(Context& c);

// {"message":"..."} and a line feed; indented by two blanks when pretty.
std::string ErrorBody(std::string_view message, bool pretty);

// Answers err unless the response is committed: its error value (or that value's inner error
// value), anything else as 500. HEAD gets the status alone; otherwise the JSON body, with
// "Content-Type" set only when the response has none yet.
void DefaultErrorHandler(const HandlerError& err, Context& c);

}  // namespace httpserver::detail
