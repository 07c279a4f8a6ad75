// English names of days and months, the ones that dates in log lines and HTTP headers use
// whatever the process locale.
#pragma once

#include <string_view>

namespace text {

// Three-letter abbreviations of std::tm's weekday (0 = "Sun") and month (0 = "Jan").
std::string_view WeekdayName(int tm_wday);
std::string_view MonthName(int tm_mon);

}  // namespace text
