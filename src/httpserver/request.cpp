#include "request.hpp"

#include <boost/beast/core/string.hpp>

#include "beastutil.hpp"

namespace httpserver::detail {

std::optional<std::string_view> RequestParser::Header(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (boost::beast::iequals(Beast(field), Beast(name))) return value;
  }
  return std::nullopt;
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code& ec) {
  ec = {};
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = boost::beast::http::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                  error_code& ec) {
  ec = {};
  fields_.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

}  // namespace httpserver::detail
