// The one UTF-8 check of the program: log lines, label values and the server's JSON all decide
// alike what is well-formed.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

struct Rune {
  std::size_t length;  // 0 when no well-formed sequence starts there
  char32_t value;
};

// The sequence at text[at], which must lie inside text. Well-formed as RFC 3629 has it: no
// overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut short.
Rune DecodeUtf8(std::string_view text, std::size_t at);

bool IsValidUtf8(std::string_view text);

}  // namespace text
