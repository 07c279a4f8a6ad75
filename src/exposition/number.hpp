// Numbers as the text exposition format writes them, independent of the process locale.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace exposition {

// Room for the longest text FormatNumber writes ("-2.2250738585072014e-308" and the like).
inline constexpr std::size_t kMaxNumberLength = 32;
using NumberBuffer = std::array<char, kMaxNumberLength>;

// "1", "0", "-1", "NaN", "+Inf", "-Inf"; otherwise the shortest decimal that reads back to the
// same double, plain for decimal exponents -4 to 5 and d.ddde±XX beyond. The view points into buf.
std::string_view FormatNumber(double value, NumberBuffer& buf);

// As above, writing at most kMaxNumberLength bytes at out; returns the count written.
std::size_t FormatNumberTo(double value, char* out);

}  // namespace exposition
