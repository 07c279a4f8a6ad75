// Choosing the exposition format and the compression from the request's header values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace exposition {

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };

// The Content-Type header value announcing format.
std::string_view ContentType(Format format);

// The format for an "Accept" header value; an absent header is the empty value.
Format NegotiateFormat(std::string_view accept);

// Whether an "Accept-Encoding" header value lets the body go out gzip-compressed.
bool AcceptsGzip(std::string_view accept_encoding);

// What a request's "Accept" and "Accept-Encoding" values choose.
struct Choice {
  Format format = Format::Text;
  bool gzip = false;
};

// Remembers the choice for the last header values it was asked about, since a scraper sends the
// same ones with every scrape. Values longer than kMaxRemembered are decided afresh each time.
class Negotiator {
 public:
  static constexpr std::size_t kMaxRemembered = 256;

  Choice Choose(std::string_view accept, std::string_view accept_encoding);

 private:
  bool known_ = false;
  std::string accept_;
  std::string accept_encoding_;
  Choice choice_;
};

}  // namespace exposition
