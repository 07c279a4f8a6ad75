// Describing an abrupt failure: what was thrown (where the thread was: consolelog::StackTrace).
#pragma once

#include <cstddef>
#include <string>

#include "httpserver/context.hpp"

namespace httpserver::detail {

// The text of the exception being handled: what() of a std::exception, the value of a thrown
// text or number, else the thrown type's name. Call only inside a catch block.
std::string DescribeCurrentException();

}  // namespace httpserver::detail

namespace httpserver {

// The recover step: catches whatever escapes the handler, logs "[PANIC RECOVER] <what> <stack>"
// as a print entry and answers 500 unless the handler had committed its answer. AbortHandler
// passes through.
MiddlewareFunc Recover();

}  // namespace httpserver
