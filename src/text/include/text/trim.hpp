// Trimming list elements and parameters of header values.
#pragma once

#include <cstdint>
#include <string_view>

namespace text {

// A set of white-space characters, one bit each: every header value is trimmed at each of its
// elements and parameters on every scrape, so the test is one shift.
class CharSet {
 public:
  // Characters below 64 only, which white space is; another is refused at compile time.
  consteval explicit CharSet(std::string_view chars) {
    for (const char c : chars) {
      if (static_cast<unsigned char>(c) >= 64) throw "a CharSet holds characters below 64 only";
      bits_ |= std::uint64_t{1} << static_cast<unsigned char>(c);
    }
  }
  constexpr bool Has(char c) const {
    const auto b = static_cast<unsigned char>(c);
    return b < 64 && ((bits_ >> b) & 1U) != 0;
  }

 private:
  std::uint64_t bits_ = 0;
};

// What counts as white space around an element differs from header to header, and each reads
// its own, so that a request is understood as the peers of this server understand it:
// - kSpace, in "Accept" (elements, types and parameters): the space alone, as the Prometheus
//   clients' format negotiation trims; a tab stays part of the media range and spoils it.
// - kWhiteSpace, in "Accept-Encoding": all ASCII white space, as the Prometheus clients trim a
//   coding before they look for gzip.
// - kBlanks, in "Connection" and "Transfer-Encoding", which the server reads itself: HTTP's
//   optional white space, space and horizontal tab (RFC 9110, 5.6.3).
inline constexpr CharSet kSpace{" "};
inline constexpr CharSet kBlanks{" \t"};
inline constexpr CharSet kWhiteSpace{" \t\n\v\f\r"};

// s without the characters of set at either end. Always inline: a call per element cost more
// than the trim itself.
[[gnu::always_inline]] inline constexpr std::string_view Trim(std::string_view s, CharSet set) {
  while (!s.empty() && set.Has(s.front())) s.remove_prefix(1);
  while (!s.empty() && set.Has(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace text
