#include "exposition/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace exposition {
namespace {

struct NumberCase {
  double value;
  std::string text;
};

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
}

}  // namespace
}  // namespace exposition
