#include "request.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "beastutil.hpp"

namespace httpserver::detail {

bool EndsInChunked(std::string_view codings) {
  bool chunked_last = false;
  for (std::size_t at = 0; at <= codings.size();) {
    const auto comma = std::min(codings.find(',', at), codings.size());
    std::string_view coding = codings.substr(at, comma - at);
    at = comma + 1;
    // A coding may carry parameters ("gzip;q=1"); only its name counts here.
    coding = coding.substr(0, std::min(coding.find(';'), coding.size()));
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
      coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
      coding.remove_suffix(1);
    if (coding.empty()) continue;    // empty list elements are allowed and mean nothing
    if (chunked_last) return false;  // chunked, then another coding (or chunked twice)
    chunked_last = boost::beast::iequals(Beast(coding), "chunked");
  }
  return chunked_last;
}

void RequestParser::on_header_impl(error_code& ec) {
  ec = {};
  if (!transfer_coding_.empty() && !EndsInChunked(transfer_coding_)) {
    ec = boost::beast::http::error::bad_transfer_encoding;
  }
}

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

void RequestParser::on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                                  error_code& ec) {
  ec = {};
  if (f == boost::beast::http::field::transfer_encoding) {
    transfer_coding_.append(",").append(value.data(), value.size());
  }
  fields_.emplace_back(std::string(name.data(), name.size()),
                       std::string(value.data(), value.size()));
}

}  // namespace httpserver::detail
