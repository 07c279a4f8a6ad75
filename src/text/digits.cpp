/*
 * Writes integers digit by digit onto the end of a caller's string, padding on the left.
 */
#include "text/digits.hpp"

#include <charconv>

namespace text {

void AppendPadded(std::string& out, std::int64_t value, int width) {
  // The longest int64_t, the most negative one, takes 20 characters with its sign, so to_chars has
  // room for any value.
  char digits[24];
  const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const char* first = digits;
  if (value < 0) {
    out.push_back('-');
    ++first;
    --width;
  }
  const auto count = static_cast<int>(end - first);
  if (width > count) out.append(static_cast<std::size_t>(width - count), '0');
  out.append(first, static_cast<std::size_t>(end - first));
}

void AppendHex(std::string& out, std::uint32_t value, int width, HexCase letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* const hex = letters == HexCase::Upper ? kUpper : kLower;
  int count = 1;
  while (count < 8 && (value >> (4 * count)) != 0) ++count;
  if (width < count) width = count;
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) {
    // Shifting a 32-bit value by 32 or more is undefined, so positions past the eighth digit are
    // written as '0' directly.
    out.push_back(shift >= 32 ? '0' : hex[(value >> shift) & 0xFU]);
  }
}

}  // namespace text
