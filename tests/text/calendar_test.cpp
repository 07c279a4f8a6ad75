/*
 * Breaks four fixed instants down with gmtime_r, hands each to the four append functions and
 * compares the strings with literal text.
 */
#include "text/calendar.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <string>

namespace {

TEST(Calendar, WritesEachFormWithItsDigitsAndEnglishNames) {
  struct Case {
    std::time_t t;
    std::string date_time, dashed, slashed, time_of_day;
  };
  // The table holds the epoch itself, the last second of a year, and a time before the year 1000,
  // whose year must be padded to 0999.
  const Case cases[] = {
      {1678197909, "Tue, 07 Mar 2023 14:05:09", "2023-03-07", "2023/03/07", "14:05:09"},
      {0, "Thu, 01 Jan 1970 00:00:00", "1970-01-01", "1970/01/01", "00:00:00"},
      {1735689599, "Tue, 31 Dec 2024 23:59:59", "2024-12-31", "2024/12/31", "23:59:59"},
      {-30627459000, "Sat, 15 Jun 0999 12:30:00", "0999-06-15", "0999/06/15", "12:30:00"},
  };
  std::setlocale(LC_ALL, "de_DE.UTF-8");  // may not exist; the names must not follow it anyway
  for (const Case& c : cases) {
    std::tm utc{};
    ASSERT_NE(gmtime_r(&c.t, &utc), nullptr);
    std::string date_time, dashed, slashed, time_of_day;
    text::AppendDateTime(date_time, utc);
    text::AppendNumericDate(dashed, utc, '-');
    text::AppendNumericDate(slashed, utc, '/');
    text::AppendTimeOfDay(time_of_day, utc);
    EXPECT_EQ(date_time, c.date_time);
    EXPECT_EQ(dashed, c.dashed);
    EXPECT_EQ(slashed, c.slashed);
    EXPECT_EQ(time_of_day, c.time_of_day);
  }
  // The locale belongs to the whole process, so tests that run later would otherwise inherit it.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
