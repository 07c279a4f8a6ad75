#include "text/calendar.hpp"

namespace text {

std::string_view WeekdayName(int tm_wday) {
  static constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return kWeekdays[static_cast<unsigned>(tm_wday) % 7];
}

std::string_view MonthName(int tm_mon) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return kMonths[static_cast<unsigned>(tm_mon) % 12];
}

}  // namespace text
