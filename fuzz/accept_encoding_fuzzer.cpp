// Whether an "Accept-Encoding" header value of any shape lets the body go out compressed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "negotiation.hpp"

namespace {

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// gzip is accepted when some comma-separated element, trimmed of white space, is "gzip" or
// begins with "gzip;"; its parameters (q=0 included) are not looked at.
bool ListsGzip(std::string_view value) {
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    while (!element.empty() && IsWhiteSpace(element.front())) element.remove_prefix(1);
    while (!element.empty() && IsWhiteSpace(element.back())) element.remove_suffix(1);
    if (element == "gzip" || element.starts_with("gzip;")) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = fuzz::Text(data, size);
  const bool gzip = exposition::AcceptsGzip(value);
  fuzz::Show(gzip ? "gzip" : "identity");
  fuzz::Check(gzip == ListsGzip(value), "gzip accepted other than as listed");
  fuzz::Check(!gzip || value.find("gzip") != std::string_view::npos, "gzip without \"gzip\"");
  return 0;
}
