/*
 * Compares the text two number writers append with tables of value, width and expected digits.
 * Each case starts from a string holding "<", so a writer that replaced its output instead of
 * appending would fail too.
 */
#include "text/digits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(AppendPadded, WritesAsPrintfDoes) {
  struct Case {
    std::int64_t value;
    int width;
    std::string want;
  };
  // The smallest int64 has no positive counterpart in its own type, so a writer can't simply
  // negate it to get at the digits.
  const Case cases[] = {
      {7, 2, "07"},
      {0, 2, "00"},
      {0, 0, "0"},
      {59, 2, "59"},
      {123, 2, "123"},  // never cut short
      {2024, 4, "2024"},
      {999, 4, "0999"},
      {12345, 4, "12345"},
      {-5, 3, "-05"},  // the sign counts towards the width
      {-5, 1, "-5"},
      {123456789, 9, "123456789"},
      {1000, 9, "000001000"},
      {std::numeric_limits<std::int64_t>::min(), 2, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    text::AppendPadded(out, c.value, c.width);
    EXPECT_EQ(out, "<" + c.want) << c.value << " in " << c.width;
  }
}

TEST(AppendHex, WritesAtLeastTheWidth) {
  struct Case {
    std::uint32_t value;
    int width;
    text::HexCase letters;
    std::string want;
  };
  // Width 10 exceeds the eight hex digits a 32-bit value can fill, so padding must not be bounded
  // by the type.
  const Case cases[] = {
      {0x0, 2, text::HexCase::Lower, "00"},
      {0x7f, 2, text::HexCase::Lower, "7f"},
      {0xab, 2, text::HexCase::Upper, "AB"},
      {0x1f, 4, text::HexCase::Lower, "001f"},
      {0xe0001, 8, text::HexCase::Lower, "000e0001"},
      {0x1234, 2, text::HexCase::Lower, "1234"},  // never cut short
      {0xffffffff, 1, text::HexCase::Upper, "FFFFFFFF"},
      {0x5, 10, text::HexCase::Lower, "0000000005"},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    text::AppendHex(out, c.value, c.width, c.letters);
    EXPECT_EQ(out, "<" + c.want) << c.value << " in " << c.width;
  }
}

}  // namespace
