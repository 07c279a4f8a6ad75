/*
 * Decodes one sequence at a time, and checks a whole text by stepping from sequence to sequence.
 */
#include "text/utf8.hpp"

namespace text {

Rune DecodeUtf8(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {1, b0};
  std::size_t len;
  char32_t rune;
  char32_t min;
  // C0 and C1 could only start overlong forms, so the range begins at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, rune = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, rune = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, rune = b0 & 0x07u, min = 0x10000;
  } else {
    return {0, 0};
  }
  // at lies inside text, so the subtraction cannot wrap.
  if (text.size() - at < len) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if ((b & 0xC0u) != 0x80u) return {0, 0};
    rune = (rune << 6) | (b & 0x3Fu);
  }
  // E0 80 80 decodes to 0, below the minimum 0x800; ED A0 80 gives the surrogate D800; F4 90 80 80
  // gives 110000, past the end.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 0};
  return {len, rune};
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Label values are nearly always ASCII: no decoding for those bytes.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = DecodeUtf8(text, i).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace text
