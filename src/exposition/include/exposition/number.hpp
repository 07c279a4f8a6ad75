// Numbers as the text exposition format writes them, independent of the process locale.
#pragma once

#include <array>
#include <string_view>

namespace exposition {

// Room for the longest text FormatNumber writes ("-2.2250738585072014e-308" and the like).
using NumberBuffer = std::array<char, 32>;

// "1", "0", "-1", "NaN", "+Inf", "-Inf"; otherwise the shortest decimal that reads back to the
// same double, plain for decimal exponents -4 to 5 and d.ddde±XX beyond. The view points into buf.
std::string_view FormatNumber(double value, NumberBuffer& buf);

}  // namespace exposition
