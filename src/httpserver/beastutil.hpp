// Small bridges between our std::string_view and Beast's own string view and error codes.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace httpserver::detail {

inline std::string_view Std(boost::beast::string_view s) {
  return {s.data(), s.size()};
}
inline boost::beast::string_view Beast(std::string_view s) {
  return {s.data(), s.size()};
}

// The conventional text of a failed system call's error, else the library's own message.
inline std::string ErrorText(const boost::beast::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errors::Describe(ec.value());
  return ec.message();
}

}  // namespace httpserver::detail
