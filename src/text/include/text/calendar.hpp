// Dates and times as log lines and HTTP headers write them, in English whatever the process
// locale, from a broken-down time the caller has taken in the zone it wants.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace text {

// Three-letter abbreviations of std::tm's weekday (0 = "Sun") and month (0 = "Jan").
std::string_view WeekdayName(int tm_wday);
std::string_view MonthName(int tm_mon);

// "Tue, 07 Mar 2023 14:05:09": the date-time of RFC 5322 (and of HTTP's IMF-fixdate) without
// its zone, which each caller writes in its own way.
void AppendDateTime(std::string& out, const std::tm& t);

// "2023-03-07" with sep '-', "2023/03/07" with '/'.
void AppendNumericDate(std::string& out, const std::tm& t, char sep);

// "14:05:09".
void AppendTimeOfDay(std::string& out, const std::tm& t);

}  // namespace text
