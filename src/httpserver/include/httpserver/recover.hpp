// The step that keeps a handler's abrupt failure from ending the connection or the process, and
// the describing of such a failure (where the thread was: consolelog::StackTrace).
#pragma once

#include <cstddef>
#include <string>

#include "httpserver/context.hpp"

namespace httpserver {

// Catches whatever escapes the handler: logs "[PANIC RECOVER] <what> <stack>" as a print entry
// and answers 500 unless the handler had committed its answer. AbortHandler passes through.
MiddlewareFunc Recover();

namespace detail {

// The text of the exception being handled: what() of a std::exception, the value of a thrown
// text or number, else the thrown type's name. Call only inside a catch block.
std::string DescribeCurrentException();

}  // namespace detail
}  // namespace httpserver
