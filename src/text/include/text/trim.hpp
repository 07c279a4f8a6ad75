// Trimming list elements and parameters of header values.
#pragma once

#include <string_view>

namespace text {

// What counts as white space around an element differs from header to header, and each reads
// its own, so that a request is understood as the peers of this server understand it:
// - kSpace, in "Accept" (elements, types and parameters): the space alone, as the Prometheus
//   clients' format negotiation trims; a tab stays part of the media range and spoils it.
// - kWhiteSpace, in "Accept-Encoding": all ASCII white space, as the Prometheus clients trim a
//   coding before they look for gzip.
// - kBlanks, in "Connection" and "Transfer-Encoding", which the server reads itself: HTTP's
//   optional white space, space and horizontal tab (RFC 9110, 5.6.3).
inline constexpr std::string_view kSpace = " ";
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// s without the characters of set at either end.
inline std::string_view Trim(std::string_view s, std::string_view set) {
  const std::size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

}  // namespace text
