#include "timestamp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class TimestampTest : public testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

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
  EXPECT_EQ(consolelog::FormatTimestamp(kInstant + 5 * 86400), "Sun, 12 Mar 2023 13:05:09 +0000");
  setlocale(LC_TIME, "C");
}

}  // namespace
