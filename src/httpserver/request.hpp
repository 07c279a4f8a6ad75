// The request as the HTTP layer reads it: method, target, version and header fields in our own
// storage (no field length limit but the head's), the body dropped as it arrives since no
// route reads one. A Transfer-Encoding whose last coding is not a single "chunked" leaves the
// body's end unknown: the request is malformed.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpapi/httpapi.hpp"

namespace httpserver::detail {

class RequestParser final : public boost::beast::http::basic_parser<true>, public httpapi::Request {
 public:
  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  std::optional<std::string_view> Header(std::string_view name) const override;
  // 10 or 11.
  unsigned Version() const { return version_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
    ec = {};
  }
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string transfer_coding_;  // every Transfer-Encoding field's codings, joined by ","
};

// Whether a Transfer-Encoding list ends in "chunked" and names it only there.
bool EndsInChunked(std::string_view codings);

}  // namespace httpserver::detail
