#include "request.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

#include "beastutil.hpp"
#include "text/list.hpp"
#include "text/trim.hpp"

namespace httpserver::detail {

bool EndsInChunked(std::string_view codings) {
  bool chunked_last = false;
  bool chunked_not_last = false;  // chunked, then another coding (or chunked twice)
  text::ForEachElement(codings, ',', [&](std::string_view coding) {
    // A coding may carry parameters ("gzip;q=1"); only its name counts here.
    coding = text::Trim(coding.substr(0, std::min(coding.find(';'), coding.size())), text::kBlanks);
    if (coding.empty()) return;  // empty list elements are allowed and mean nothing
    if (chunked_last) chunked_not_last = true;
    chunked_last = boost::beast::iequals(Beast(coding), "chunked");
  });
  return chunked_last && !chunked_not_last;
}

RequestParser::RequestParser(BlockPool& pool)
    : method_(PoolAllocator<char>(pool)),
      target_(PoolAllocator<char>(pool)),
      fields_(PoolAllocator<char>(pool)) {
  // The head limit is ours (Feed): Beast's own counts differently with the head's layout and
  // the pieces it came in.
  header_limit(std::numeric_limits<std::uint32_t>::max());
  // No route reads a body, so none is too long. (boost::none trips a length check here.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

std::size_t RequestParser::Feed(boost::asio::const_buffer bytes, error_code& ec) {
  if (is_header_done()) return put(bytes, ec);
  const std::size_t room = kHeadLimit - head_;
  const std::size_t offered = std::min(bytes.size(), room);
  fed_end_ = static_cast<const char*>(bytes.data()) + offered;
  fed_head_ = head_ + offered;
  const std::size_t used = put(boost::asio::const_buffer(bytes.data(), offered), ec);
  head_ += used;
  // Every byte the head may have was there, and still no blank line.
  if (ec == boost::beast::http::error::need_more && offered == room) {
    ec = boost::beast::http::error::header_limit;
  }
  return used;
}

template <typename Visit>
void RequestParser::ForEachField(Visit visit) const {
  const std::string_view all(fields_.data(), fields_.size());
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t colon = all.find(':', at);
    const std::size_t end = all.find('\n', colon);
    if (!visit(all.substr(at, colon - at), all.substr(colon + 1, end - colon - 1))) return;
    at = end + 1;
  }
}

std::optional<std::string_view> RequestParser::Header(std::string_view name) const {
  const std::string_view all(fields_.data(), fields_.size());
  // A name holds no colon: a field whose colon follows as many bytes as name has is of that
  // length, and only then are the names compared.
  for (std::size_t at = 0; at < all.size(); at = all.find('\n', at) + 1) {
    const std::string_view field = all.substr(at);
    if (field.size() > name.size() && field[name.size()] == ':' &&
        boost::beast::iequals(Beast(field.substr(0, name.size())), Beast(name))) {
      const std::string_view value = field.substr(name.size() + 1);
      return value.substr(0, value.find('\n'));
    }
  }
  return std::nullopt;
}

void RequestParser::Release() {
  PoolString(method_.get_allocator()).swap(method_);
  PoolString(target_.get_allocator()).swap(target_);
  PoolBytes(fields_.get_allocator()).swap(fields_);
}

bool RequestParser::ExpectsContinue() const {
  const auto expect = Header("Expect");
  return expect && boost::beast::iequals(Beast(*expect), "100-continue");
}

void RequestParser::on_header_impl(error_code& ec) {
  ec = {};
  if (!transfer_encoding_) return;
  std::string codings;
  bool any = false;
  ForEachField([&](std::string_view field, std::string_view value) {
    if (boost::beast::iequals(Beast(field), "Transfer-Encoding")) {
      codings.append(",").append(value);
      any = true;
    }
    return true;
  });
  if (any && !EndsInChunked(codings)) ec = boost::beast::http::error::bad_transfer_encoding;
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

void RequestParser::on_field_impl(boost::beast::http::field field, string_view name,
                                  string_view value, error_code& ec) {
  ec = {};
  if (is_header_done()) return;  // a trailer: nothing reads it
  if (field == boost::beast::http::field::transfer_encoding) transfer_encoding_ = true;
  const std::size_t wanted = name.size() + value.size() + 2;
  if (fields_.capacity() - fields_.size() < wanted) {
    // Room for every field left in these bytes at once: the name lies in them, and each field
    // takes less room here than there. A head that comes in many reads doubles the room, up to
    // the head's bytes so far, so that it is copied a few times and not once a read.
    const auto left = static_cast<std::size_t>(fed_end_ - name.data());
    const std::size_t needed = fields_.size() + std::max(wanted, left);
    fields_.reserve(std::max(needed, std::min(2 * fields_.capacity(), fed_head_)));
  }
  const std::size_t at = fields_.size();
  fields_.resize(at + wanted);
  char* const end = std::copy(name.begin(), name.end(), fields_.data() + at);
  *end = ':';
  *std::copy(value.begin(), value.end(), end + 1) = '\n';
}

}  // namespace httpserver::detail
