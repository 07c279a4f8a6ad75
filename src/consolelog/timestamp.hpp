// The timestamp that begins every console line.
#pragma once

#include <ctime>
#include <string>

namespace consolelog {

// RFC 5322 date-time with numeric zone in local time (TZ, else /etc/localtime, else UTC),
// English names whatever the locale: "Tue, 07 Mar 2023 14:05:09 +0100".
std::string FormatTimestamp(std::time_t t);

}  // namespace consolelog
