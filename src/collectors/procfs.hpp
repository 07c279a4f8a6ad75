// Parsers for the proc file system entries the process collector reads. They take the file
// contents and nothing else, and reject anything that does not have the expected shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace collectors {

// The fields of a process's "stat" that are reported, numbered as in proc(5).
struct ProcStat {
  std::uint64_t utime = 0;       // 14, clock ticks
  std::uint64_t stime = 0;       // 15, clock ticks
  std::int64_t num_threads = 0;  // 20
  std::uint64_t starttime = 0;   // 22, clock ticks after boot
  std::uint64_t vsize = 0;       // 23, bytes
  std::int64_t rss = 0;          // 24, pages
};

// The command name lies between the first "(" and the last ")"; numeric fields follow it.
std::optional<ProcStat> ParseProcStat(std::string_view contents);

// Soft limits from a process's "limits". "unlimited" is the largest unsigned 64-bit number.
struct ProcLimits {
  std::optional<std::uint64_t> max_open_files;
  std::optional<std::uint64_t> max_address_space;
};

// Fails as a whole when any line after the headings is malformed.
std::optional<ProcLimits> ParseProcLimits(std::string_view contents);

// ParseProcLimits for one reader that reads the same file again and again: limits change only
// by setrlimit or prlimit, so contents equal to the last ones give the last result unparsed.
class ProcLimitsParser {
 public:
  const std::optional<ProcLimits>& Parse(std::string_view contents);

 private:
  bool parsed_ = false;
  std::string last_;
  std::optional<ProcLimits> limits_;
};

// The "btime" value (boot time, seconds since the epoch) of the system "stat" file.
std::optional<std::uint64_t> ParseBootTime(std::string_view contents);

}  // namespace collectors
