#include "exposition/number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace exposition {
namespace {

constexpr int kPlainMinExponent = -4;
constexpr int kPlainMaxExponent = 5;

std::string_view Literal(std::string_view text, NumberBuffer& buf) {
  std::memcpy(buf.data(), text.data(), text.size());
  return {buf.data(), text.size()};
}

// Rewrites the shortest scientific form "[-]d[.ddd]e±XX" in plain notation.
std::string_view ToPlain(std::string_view sci, int exponent, NumberBuffer& buf) {
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  char digits[20];
  std::size_t n = 0;
  for (char c : sci.substr(0, sci.find('e'))) {
    if (c != '.') digits[n++] = c;
  }
  char* out = buf.data();
  if (negative) *out++ = '-';
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = -1; i > exponent; --i) *out++ = '0';
    std::memcpy(out, digits, n);
    out += n;
  } else {
    const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
    for (std::size_t i = 0; i < int_digits; ++i) *out++ = i < n ? digits[i] : '0';
    if (n > int_digits) {
      *out++ = '.';
      std::memcpy(out, digits + int_digits, n - int_digits);
      out += n - int_digits;
    }
  }
  return {buf.data(), static_cast<std::size_t>(out - buf.data())};
}

}  // namespace

std::string_view FormatNumber(double value, NumberBuffer& buf) {
  if (value == 1) return Literal("1", buf);
  if (value == 0) return Literal("0", buf);
  if (value == -1) return Literal("-1", buf);
  if (std::isnan(value)) return Literal("NaN", buf);
  if (std::isinf(value)) return Literal(value > 0 ? "+Inf" : "-Inf", buf);

  // Shortest round-trip digits; to_chars already writes at least two exponent digits.
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const std::size_t e = sci.find('e');
  int exponent = 0;
  const char* exp_begin = sci.data() + e + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
  if (exponent < kPlainMinExponent || exponent > kPlainMaxExponent) return sci;

  char copy[32];
  std::memcpy(copy, sci.data(), sci.size());
  return ToPlain({copy, sci.size()}, exponent, buf);
}

}  // namespace exposition
