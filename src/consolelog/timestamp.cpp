// RFC 5322 timestamps from our own name tables, so the process locale never leaks in.
#include <cstdio>
#include <cstdlib>

#include "consolelog/consolelog.hpp"

namespace consolelog {

// The unsigned remainder keeps the index inside the table for any int, negative ones included.
std::string_view WeekdayName(int tm_wday) {
  static constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return kWeekdays[static_cast<unsigned>(tm_wday) % 7];
}

std::string_view MonthName(int tm_mon) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return kMonths[static_cast<unsigned>(tm_mon) % 12];
}

namespace {

// Writes the last two decimal digits of a non-negative number, zero-padded: 7 gives "07".
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string FormatTimestamp(std::time_t t) {
  std::tm tm{};
  // Should local time fail, UTC is used, and its zero offset prints as +0000.
  if (localtime_r(&t, &tm) == nullptr) gmtime_r(&t, &tm);
  std::string out;
  // The exact length for a four-digit year.
  out.reserve(31);
  out.append(WeekdayName(tm.tm_wday)).append(", ");
  Append2(out, tm.tm_mday);
  out.push_back(' ');
  out.append(MonthName(tm.tm_mon)).push_back(' ');
  // The year goes out in two halves: 2023 gives 20 and 23.
  const int year = tm.tm_year + 1900;
  Append2(out, year / 100);
  Append2(out, year % 100);
  out.push_back(' ');
  Append2(out, tm.tm_hour);
  out.push_back(':');
  Append2(out, tm.tm_min);
  out.push_back(':');
  Append2(out, tm.tm_sec);
  out.push_back(' ');
  long offset_min = tm.tm_gmtoff / 60;
  // The sign is taken before labs drops it. An offset of -12600 seconds is -210 minutes, written
  // '-', then 03 and 30.
  out.push_back(offset_min < 0 ? '-' : '+');
  offset_min = std::labs(offset_min);
  Append2(out, static_cast<int>(offset_min / 60));
  Append2(out, static_cast<int>(offset_min % 60));
  return out;
}

}  // namespace consolelog
