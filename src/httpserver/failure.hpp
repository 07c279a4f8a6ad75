// Describing an abrupt failure: what was thrown, and where the thread was.
#pragma once

#include <cstddef>
#include <string>

namespace httpserver::detail {

// The text of the exception being handled: what() of a std::exception, the value of a thrown
// text or number, else the thrown type's name. Call only inside a catch block.
std::string DescribeCurrentException();

// The calling thread's stack, one frame a line, cut off at limit bytes.
std::string StackDump(std::size_t limit);

}  // namespace httpserver::detail
