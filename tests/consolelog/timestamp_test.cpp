#include "timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class TimestampTest : public testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // tzset makes the C library take up the new TZ at once.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

// Every build, 32-bit armhf included, counts time in 64 bits: the cases past 2038 below would
// not even compile to the right instants otherwise.
static_assert(sizeof(std::time_t) == 8, "32-bit time_t: build with _TIME_BITS=64");

// 2023-03-07 13:05:09 UTC, a Tuesday.
constexpr std::time_t kInstant = 1678194309;

TEST_F(TimestampTest, FollowsTheZone) {
  struct Case {
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", "Tue, 07 Mar 2023 13:05:09 +0000"},
      {"Europe/Berlin", "Tue, 07 Mar 2023 14:05:09 +0100"},
      {"Asia/Kolkata", "Tue, 07 Mar 2023 18:35:09 +0530"},
      {"America/St_Johns", "Tue, 07 Mar 2023 09:35:09 -0330"},
      {"Nowhere/Unloadable", "Tue, 07 Mar 2023 13:05:09 +0000"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    const std::string got = consolelog::FormatTimestamp(kInstant);
    EXPECT_EQ(got, c.want) << c.tz;
    EXPECT_EQ(got.size(), 31u);
  }
}

TEST_F(TimestampTest, EnglishNamesWhateverTheLocale) {
  SetZone("UTC");
  setlocale(LC_TIME, "de_DE.UTF-8");  // may not exist; the names must not depend on it anyway
  // Five days of 86400 s turn Tuesday the 7th into Sunday the 12th, a second day name to check.
  EXPECT_EQ(consolelog::FormatTimestamp(kInstant + 5 * 86400), "Sun, 12 Mar 2023 13:05:09 +0000");
  setlocale(LC_TIME, "C");
}

// Where a 32-bit time_t runs out (2^31 s after the epoch) and well beyond.
TEST_F(TimestampTest, WritesTimesPast2038) {
  struct Case {
    std::time_t t;
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {2147483647, "UTC", "Tue, 19 Jan 2038 03:14:07 +0000"},
      {2147483648, "UTC", "Tue, 19 Jan 2038 03:14:08 +0000"},
      {2147483648, "Europe/Berlin", "Tue, 19 Jan 2038 04:14:08 +0100"},
      {2200000000, "Europe/Berlin", "Mon, 19 Sep 2039 01:06:40 +0200"},
      {4102444800, "America/St_Johns", "Thu, 31 Dec 2099 20:30:00 -0330"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(consolelog::FormatTimestamp(c.t), c.want) << c.t << " in " << c.tz;
  }
}

}  // namespace
