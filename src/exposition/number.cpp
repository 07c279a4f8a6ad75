#include "number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace exposition {
namespace {

constexpr int kPlainMinExponent = -4;
constexpr int kPlainMaxExponent = 5;
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

std::size_t Literal(std::string_view text, char* out) {
  std::memcpy(out, text.data(), text.size());
  return text.size();
}

// Rewrites the shortest scientific form "[-]d[.ddd]e±XX" (e points at the 'e') in plain
// notation at out, for exponents of -4 to 5.
std::size_t ToPlain(const char* sci, const char* e, int exponent, char* out) {
  char* o = out;
  if (*sci == '-') *o++ = *sci++;
  const char lead = sci[0];
  const char* frac = sci + 2;  // digits after the point, if any
  const auto frac_len = static_cast<std::size_t>(e > sci + 1 ? e - frac : 0);
  if (exponent < 0) {
    std::memcpy(o, "0.0000", static_cast<std::size_t>(1 - exponent));
    o += 1 - exponent;
    *o++ = lead;
    std::memcpy(o, frac, frac_len);
    return static_cast<std::size_t>(o + frac_len - out);
  }
  const auto k = static_cast<std::size_t>(exponent);
  *o++ = lead;
  if (frac_len <= k) {
    std::memcpy(o, frac, frac_len);
    o += frac_len;
    std::memcpy(o, "00000", k - frac_len);
    return static_cast<std::size_t>(o + (k - frac_len) - out);
  }
  std::memcpy(o, frac, k);
  o += k;
  *o++ = '.';
  std::memcpy(o, frac + k, frac_len - k);
  return static_cast<std::size_t>(o + (frac_len - k) - out);
}

// An integer below 2^53 is its own shortest form, less trailing zeros: any decimal with fewer
// digits names another integer, which is another double.
std::size_t FormatInteger(std::int64_t value, char* out) {
  // Zeroed only because GCC 12 for 32-bit ARM cannot see that to_chars writes a digit.
  char digits[24] = {};
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const char* first = digits[0] == '-' ? digits + 1 : digits;
  const int exponent = static_cast<int>(end - first) - 1;
  if (exponent <= kPlainMaxExponent)
    return Literal({digits, static_cast<std::size_t>(end - digits)}, out);
  while (end[-1] == '0') --end;
  char* o = out;
  if (first != digits) *o++ = '-';
  *o++ = *first;
  if (end - first > 1) {
    *o++ = '.';
    std::memcpy(o, first + 1, static_cast<std::size_t>(end - first - 1));
    o += end - first - 1;
  }
  *o++ = 'e';
  *o++ = '+';
  *o++ = static_cast<char>('0' + exponent / 10);
  *o++ = static_cast<char>('0' + exponent % 10);
  return static_cast<std::size_t>(o - out);
}

}  // namespace

std::size_t FormatNumberTo(double value, char* out) {
  if (value == 1) return Literal("1", out);
  if (value == 0) return Literal("0", out);
  if (value == -1) return Literal("-1", out);
  if (std::isnan(value)) return Literal("NaN", out);
  if (std::isinf(value)) return Literal(value > 0 ? "+Inf" : "-Inf", out);
  if (std::fabs(value) < kExactIntegerLimit) {
    const auto integer = static_cast<std::int64_t>(value);
    if (static_cast<double>(integer) == value) return FormatInteger(integer, out);
  }

  // Shortest round-trip digits; to_chars already writes at least two exponent digits.
  char sci[kMaxNumberLength];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* e = end - 1;
  while (*e != 'e') --e;
  int exponent = 0;
  for (const char* p = e + 2; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (e[1] == '-') exponent = -exponent;
  if (exponent < kPlainMinExponent || exponent > kPlainMaxExponent) {
    return Literal({sci, static_cast<std::size_t>(end - sci)}, out);
  }
  return ToPlain(sci, e, exponent, out);
}

std::string_view FormatNumber(double value, NumberBuffer& buf) {
  return {buf.data(), FormatNumberTo(value, buf.data())};
}

}  // namespace exposition
