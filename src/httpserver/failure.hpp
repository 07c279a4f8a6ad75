// Describing an abrupt failure: what was thrown (where the thread was: consolelog::StackTrace).
#pragma once

#include <cstddef>
#include <string>

namespace httpserver::detail {

// The text of the exception being handled: what() of a std::exception, the value of a thrown
// text or number, else the thrown type's name. Call only inside a catch block.
std::string DescribeCurrentException();

}  // namespace httpserver::detail
