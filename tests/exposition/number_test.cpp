/*
 * Checks FormatNumber in two ways: against a table of exact strings, and by reading its text back
 * with std::stod to see that the value survives. A growing run of whole numbers is also compared
 * with what std::to_chars gives in scientific form, so that the two ways of writing a number
 * cannot drift apart.
 */
#include "number.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace exposition {
namespace {

struct NumberCase {
  double value;
  std::string text;
};

// The notation turns on the size of the value: 999999 stays plain while 1e6 becomes 1e+06, and
// 0.0001 stays plain while 0.00001 becomes 1e-05. Rows cast from float expect the widened value,
// so 230.2f gives 230.1999969482422 and not 230.2.
TEST(FormatNumber, WritesShortestRoundTripInExpositionNotation) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {50, "50"},
      {-50, "-50"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {-1.5e-05, "-1.5e-05"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {static_cast<double>(230.2f), "230.1999969482422"},
      {static_cast<double>(398.7f), "398.70001220703125"},
      {static_cast<double>(49.98f), "49.97999954223633"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000.5, "100000.5"},
      {4096, "4096"},
      {9728000, "9.728e+06"},
      {-9728000, "-9.728e+06"},
      {123456789012345, "1.23456789012345e+14"},
      {9007199254740991.0, "9.007199254740991e+15"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1e15, "1e+15"},
      {1e16, "1e+16"},
  };
  for (const auto& c : cases) {
    NumberBuffer buf;
    EXPECT_EQ(FormatNumber(c.value, buf), c.text) << "value " << c.text;
  }
}

TEST(FormatNumber, TextReadsBackToTheSameDouble) {
  const double values[] = {230.1999969482421875, 1.0 / 3, 2.0 / 3e-7, 6.02214076e23, 1e-4 - 1e-20};
  for (double v : values) {
    NumberBuffer buf;
    const std::string text(FormatNumber(v, buf));
    EXPECT_EQ(std::stod(text), v) << text;
  }
  // Integers take a path of their own; it must agree with the general one.
  for (double v = 1; v < 1e16; v = v * 7 + 3) {
    NumberBuffer buf;
    const std::string text(FormatNumber(v, buf));
    EXPECT_EQ(std::stod(text), v) << text;
    char sci[40];
    // to_chars writes no terminating NUL, so the returned end pointer is needed to bound the
    // string.
    const auto end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const std::string general(sci, end);
    // Smaller numbers are written plainly, such as 10 where the scientific form is 1e+01, so the
    // texts can match only from here on.
    if (v >= 1e6) {
      EXPECT_EQ(text, general) << v;
    }
  }
}

}  // namespace
}  // namespace exposition
