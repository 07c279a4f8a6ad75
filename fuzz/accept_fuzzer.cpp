// The choice of exposition format from an "Accept" header value of any shape and length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "negotiation.hpp"

namespace {

using exposition::Format;

constexpr std::string_view kContentTypes[] = {
    "text/plain; version=0.0.4; charset=utf-8",
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited",
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=compact-text",
};

// The header words a protocol-buffer format can only be chosen for.
bool Mentions(std::string_view accept, Format format) {
  if (format == Format::Text) return true;
  const auto has = [&](std::string_view word) { return accept.find(word) != accept.npos; };
  if (!has("application") || !has("vnd.google.protobuf") || !has("proto") ||
      !has("io.prometheus.client.MetricFamily") || !has("encoding")) {
    return false;
  }
  switch (format) {
    case Format::ProtoDelimited:
      return has("delimited");
    case Format::ProtoText:
      return has("text");
    case Format::ProtoCompactText:
      return has("compact-text");
    case Format::Text:
      break;
  }
  return true;
}

std::string_view Name(Format format) {
  switch (format) {
    case Format::Text:
      return "text";
    case Format::ProtoDelimited:
      return "delimited";
    case Format::ProtoText:
      return "proto text";
    case Format::ProtoCompactText:
      return "compact text";
  }
  fuzz::Fail("a format outside the four");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view accept = fuzz::Text(data, size);
  const Format format = exposition::NegotiateFormat(accept);
  fuzz::Show(Name(format));

  const std::string_view type = exposition::ContentType(format);
  fuzz::Check(type == kContentTypes[static_cast<int>(format)],
              "the Content-Type is not the chosen format's");
  fuzz::Check(Mentions(accept, format), "a protocol-buffer format chosen that was never asked for");

  // Blanks around the whole value are trimmed with its first and last elements.
  const std::string padded = " " + std::string(accept) + "  ";
  fuzz::Check(exposition::NegotiateFormat(padded) == format, "blanks around the value matter");
  // An element that matches nothing, at the end, moves only itself.
  const std::string extended = std::string(accept) + ",image/png;q=0";
  fuzz::Check(exposition::NegotiateFormat(extended) == format,
              "an unmatched last element changes the choice");

  // A remembered choice is given only for the value it was made for.
  exposition::Negotiator negotiator;
  for (const std::string_view value : {accept, std::string_view(), accept, accept}) {
    fuzz::Check(negotiator.Choose(value, "").format == exposition::NegotiateFormat(value),
                "a remembered choice differs from the header's");
  }
  return 0;
}
