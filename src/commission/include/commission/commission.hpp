// The commissioning check: reads one meter once, as the exporter would, and tells the person who
// wired it what answered, how fast, and how the adapter is set.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "errors/errors.hpp"
#include "scraper/register_map.hpp"

namespace commission {

// Exit statuses of the check.
inline constexpr int kAllAnswered = 0;
inline constexpr int kSomeFailed = 1;
inline constexpr int kNotOpened = 2;  // also a command line the check does not take

struct Options {
  std::string device = "/dev/ttyUSB0";
  std::filesystem::path sysfs = "/sys";
};

// One reading as the check saw it: the value or the error, and the time from sending the
// request to having the whole answer (or giving up).
struct Outcome {
  const scraper::Register* reading = nullptr;
  errors::Result<float> value;
  std::chrono::microseconds took{};
};

// The USB latency timer, in ms, of the adapter behind `device` (a symbolic link is followed to
// the tty it names), where sysfs shows one; other serial lines have none.
std::optional<int> LatencyTimer(const std::filesystem::path& sysfs, const std::string& device);

// "Voltage A-N: 230.2 V (17.3 ms)" or "Current B: failed after 1000.9 ms: reading Current B: ...".
std::string OutcomeLine(const Outcome& outcome);

// Opens the device with the exporter's line settings, reads the sixteen values once and writes
// a line for each as it comes, then a summary; yields the exit status.
int Check(const Options& options, std::ostream& out, std::ostream& err);

// The command line after the program name: nothing, one device path, or --help.
int Main(std::span<const char* const> args, std::ostream& out, std::ostream& err);

}  // namespace commission
