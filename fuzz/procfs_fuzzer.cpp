// The parsers of the proc file system entries the process collector reads: a process's "stat"
// and "limits" and the system "stat", over contents of any shape. Every input goes to all
// three parsers; then each parser reads back a well-formed file built around the input (as
// command name, as stray lines), which must give exactly the values written into it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "check.hpp"
#include "procfs.hpp"

namespace {

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Numbers of every size from the input, so that round trips see small and large ones.
std::uint64_t Mix(std::string_view input, std::uint64_t salt) {
  std::uint64_t h = 1469598103934665603ULL ^ salt;
  for (const char c : input) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h >> (h % 64);
}

void CheckParsers(std::string_view contents) {
  const auto stat = collectors::ParseProcStat(contents);
  if (stat) {
    fuzz::Check(Contains(contents, "(") && Contains(contents, ")"),
                "a stat without a command name is read");
  }
  const auto limits = collectors::ParseProcLimits(contents);
  if (limits && limits->max_open_files) {
    fuzz::Check(Contains(contents, "Max open files"), "an open files limit out of nowhere");
  }
  if (limits && limits->max_address_space) {
    fuzz::Check(Contains(contents, "Max address space"), "an address space limit out of nowhere");
  }
  const auto boot = collectors::ParseBootTime(contents);
  fuzz::Check(!boot || Contains(contents, "btime"), "a boot time without \"btime\"");
  fuzz::Show(std::string("stat ") + (stat ? "read" : "none") + ", limits " +
             (limits ? "read" : "none") + ", btime " + (boot ? std::to_string(*boot) : "none"));
}

// The command name may hold anything, blanks and parentheses included.
void CheckStatRoundTrip(std::string_view comm, std::string_view input) {
  const collectors::ProcStat want{Mix(input, 14), Mix(input, 15), 7,
                                  Mix(input, 22), Mix(input, 23), 360};
  std::string line = "4242 (" + std::string(comm) + ") S";
  for (int field = 4; field <= 52; ++field) {
    std::uint64_t v = static_cast<std::uint64_t>(field);
    if (field == 14) v = want.utime;
    if (field == 15) v = want.stime;
    if (field == 20) v = static_cast<std::uint64_t>(want.num_threads);
    if (field == 22) v = want.starttime;
    if (field == 23) v = want.vsize;
    if (field == 24) v = static_cast<std::uint64_t>(want.rss);
    line += " " + std::to_string(v);
  }
  line += "\n";
  const auto got = collectors::ParseProcStat(line);
  fuzz::Check(got.has_value(), "a well-formed stat is refused for its command name");
  fuzz::Check(got->utime == want.utime && got->stime == want.stime &&
                  got->num_threads == want.num_threads && got->starttime == want.starttime &&
                  got->vsize == want.vsize && got->rss == want.rss,
              "a well-formed stat reads back other values");
}

std::string Limit(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? "unlimited" : std::to_string(v);
}

void CheckLimitsRoundTrip(std::string_view input) {
  const std::uint64_t files = input.size() % 3 == 0 ? UINT64_MAX : Mix(input, 1);
  const std::uint64_t space = input.size() % 2 == 0 ? UINT64_MAX : Mix(input, 2);
  const std::string text =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            " +
      Limit(files) +
      "                 524288               files     \n"
      "Max address space         " +
      Limit(space) + "            unlimited            bytes     \n";
  const auto got = collectors::ParseProcLimits(text);
  fuzz::Check(got && got->max_open_files == files && got->max_address_space == space,
              "well-formed limits read back other values");
}

// The first "btime" line counts, whatever follows it.
void CheckBootTimeRoundTrip(std::string_view input) {
  const std::uint64_t btime = Mix(input, 3);
  const auto got = collectors::ParseBootTime("cpu  1 2 3\nbtime " + std::to_string(btime) + "\n" +
                                             std::string(input));
  fuzz::Check(got == btime, "the boot time is not the first btime line's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  CheckParsers(input);
  CheckStatRoundTrip(input, input);
  CheckLimitsRoundTrip(input);
  CheckBootTimeRoundTrip(input);
  return 0;
}
