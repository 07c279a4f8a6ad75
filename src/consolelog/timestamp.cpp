// RFC 5322 timestamps from our own name tables, so the process locale never leaks in.
#include "timestamp.hpp"

#include <cstdlib>

#include "text/calendar.hpp"
#include "text/digits.hpp"

namespace consolelog {

std::string FormatTimestamp(std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) gmtime_r(&t, &tm);
  std::string out;
  out.reserve(31);
  text::AppendDateTime(out, tm);
  out.push_back(' ');
  long offset_min = tm.tm_gmtoff / 60;
  out.push_back(offset_min < 0 ? '-' : '+');
  offset_min = std::labs(offset_min);
  text::AppendPadded(out, offset_min / 60, 2);
  text::AppendPadded(out, offset_min % 60, 2);
  return out;
}

}  // namespace consolelog
