// Header values that are lists ("gzip, deflate", "text/plain;q=0.5"), read alike by the server
// and the handlers.
#pragma once

#include <string_view>

namespace text {

// Calls f with each piece of list between separators, as it stands (white space kept) and empty
// pieces included: what counts as white space (text/trim.hpp names each header's set) and
// whether an empty element means anything differs from header to header.
template <class F>
void ForEachElement(std::string_view list, char sep, F&& f) {
  for (;;) {
    const std::size_t at = list.find(sep);
    f(list.substr(0, at));
    if (at == std::string_view::npos) return;
    list.remove_prefix(at + 1);
  }
}

}  // namespace text
