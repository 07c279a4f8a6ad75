/*
 * Assembles the start-up texts as strings and leaves printing to the caller; the colour flag wraps
 * only the version, web address and listening address, so the wording is the same either way.
 */
#include "banner.hpp"

#include "logger.hpp"

namespace httpserver {

namespace {
// Joined by the preprocessor's literal concatenation, so WATT_VERSION has to be defined as a
// quoted string.
constexpr std::string_view kVersion = "v" WATT_VERSION;
constexpr std::string_view kWebsite = "https://powermeter-exporter.invalid";
}  // namespace

std::string Banner(bool colour) {
  std::string out = "\n";
  out.append(R"(__      __    _     _____  _____)"
             "\n");
  out.append(R"(\ \    / /   /_\   |_   _||_   _|)"
             "\n");
  out.append(R"( \ \/\/ /   / _ \    | |    | |)"
             "\n");
  // No line feed here, because the version completes this row.
  out.append(R"(  \_/\_/   /_/ \_\   |_|    |_|   )");
  out.append(colour ? Colour(kVersion, 31) : std::string(kVersion)).append("\n");
  out.append("Small HTTP server of the power meter exporter\n");
  out.append(colour ? Colour(kWebsite, 34) : std::string(kWebsite)).append("\n");
  out.append(R"(___________________________________/|_____________)"
             "\n");
  out.append(R"(                                  |/)"
             "\n");
  return out;
}

std::string StartedLine(std::string_view address, bool colour) {
  std::string out = "\u21e8 http server started on ";
  out.append(colour ? Colour(address, 32) : std::string(address)).append("\n");
  return out;
}

}  // namespace httpserver
