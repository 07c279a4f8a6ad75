// Choosing the exposition format and the compression from the request's header values.
#pragma once

#include <string_view>

namespace exposition {

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };

// The Content-Type header value announcing format.
std::string_view ContentType(Format format);

// The format for an "Accept" header value; an absent header is the empty value.
Format NegotiateFormat(std::string_view accept);

// Whether an "Accept-Encoding" header value lets the body go out gzip-compressed.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace exposition
