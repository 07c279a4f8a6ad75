/*
 * Appends the fields of a std::tm to the caller's string, taking names from fixed English tables
 * and numbers from AppendPadded.
 */
#include "text/calendar.hpp"

#include "text/digits.hpp"

namespace text {

std::string_view WeekdayName(int tm_wday) {
  static constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // The unsigned cast and the remainder keep the index inside the table for every int: -1 becomes
  // 4294967295, and % 7 gives 3, "Wed".
  return kWeekdays[static_cast<unsigned>(tm_wday) % 7];
}

std::string_view MonthName(int tm_mon) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return kMonths[static_cast<unsigned>(tm_mon) % 12];
}

void AppendDateTime(std::string& out, const std::tm& t) {
  out.append(WeekdayName(t.tm_wday)).append(", ");
  AppendPadded(out, t.tm_mday, 2);
  out.append(" ").append(MonthName(t.tm_mon)).append(" ");
  // tm_year counts from 1900, so 123 is written as "2023".
  AppendPadded(out, t.tm_year + 1900L, 4);
  out.push_back(' ');
  AppendTimeOfDay(out, t);
}

void AppendNumericDate(std::string& out, const std::tm& t, char sep) {
  AppendPadded(out, t.tm_year + 1900L, 4);
  out.push_back(sep);
  // tm_mon counts from 0, so March, 2, is written as "03".
  AppendPadded(out, t.tm_mon + 1, 2);
  out.push_back(sep);
  AppendPadded(out, t.tm_mday, 2);
}

void AppendTimeOfDay(std::string& out, const std::tm& t) {
  AppendPadded(out, t.tm_hour, 2);
  out.push_back(':');
  AppendPadded(out, t.tm_min, 2);
  out.push_back(':');
  AppendPadded(out, t.tm_sec, 2);
}

}  // namespace text
