// The request as the HTTP layer reads it: method, target, version and header fields in our own
// compact storage, the body dropped as it arrives since no route reads one. What a request
// holds is at most its head's size on the wire plus a few bytes, and it comes from the
// server's pool: a head that waits for its end between reads leaves no gap in the heap. A
// Transfer-Encoding whose last coding is not a single "chunked" leaves the body's end unknown: the
// request is malformed.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpapi/httpapi.hpp"
#include "pool.hpp"

namespace httpserver::detail {

// The largest request head, from the first byte of the request line through the blank line.
// It bounds every other line a request holds whole as well: a chunk-size line with its
// extensions, the trailer.
inline constexpr std::uint32_t kHeadLimit = (1u << 20) + 4096;

class RequestParser final : public boost::beast::http::basic_parser<true>, public httpapi::Request {
 public:
  explicit RequestParser(BlockPool& pool);

  // Parses as much of bytes as it can and returns how many it used. While the head is
  // unfinished it takes no byte past the head limit, and fails with header_limit once the
  // head cannot end within it, however the head came in pieces.
  std::size_t Feed(boost::asio::const_buffer bytes, boost::beast::error_code& ec);

  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  std::optional<std::string_view> Header(std::string_view name) const override;
  // 10 or 11.
  unsigned Version() const { return version_; }
  // The client waits for a go-ahead before it sends the body it announced.
  bool ExpectsContinue() const;
  // Gives back what the head holds, once the request has been answered.
  void Release();
  // Bytes of storage the parsed request holds.
  std::size_t Held() const { return method_.capacity() + target_.capacity() + fields_.capacity(); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  template <typename Visit>
  void ForEachField(Visit visit) const;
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

  PoolString method_;
  PoolString target_;
  unsigned version_ = 11;
  // Each field as "name:value\n": a name has no colon and a parsed value no line feed, and
  // this takes no more room than the field took on the wire.
  PoolBytes fields_;
  bool transfer_encoding_ = false;  // the head has a Transfer-Encoding field
  const char* fed_end_ = nullptr;   // the end of the bytes the parser is working through
  std::size_t head_ = 0;            // head bytes used so far
  std::size_t fed_head_ = 0;        // head bytes through fed_end_
};

// Whether a Transfer-Encoding list ends in "chunked" and names it only there.
bool EndsInChunked(std::string_view codings);

}  // namespace httpserver::detail
