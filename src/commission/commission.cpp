/*
 * Reads every register of the meter once over a serial link and prints what came back, with
 * timings. Main turns the command line into Options and hands them to Check, which prints the line
 * settings and the adapter's latency timer, connects, then passes the registers one after another
 * through Read and OutcomeLine. The collected Outcomes feed the closing Summary and decide the
 * exit status. A connection failure ends the run before any reading, while a failed reading is
 * recorded and the run goes on.
 */
#include "commission/commission.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>
#include <system_error>

#include "modbuslink/link.hpp"
#include "scraper/scraper.hpp"

namespace commission {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: powermeter_exporter-check [DEVICE]\n"
    "Reads the sixteen values of the PAC3100 on DEVICE (default /dev/ttyUSB0) once, with the\n"
    "exporter's own line settings, and prints each with its unit and the answer's turnaround.\n"
    "Stop the service first: two masters on one line spoil each other's answers.\n"
    "Exit status: 0 all sixteen answered, 1 some did not, 2 the device cannot be opened.\n";

// Locale-proof: the shortest digits that give the single back.
std::string Shortest(float value) {
  // The shortest form of a float, such as -1.1754944e-38, stays well below 32 characters, so the
  // unchecked error code of to_chars cannot be set.
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return {buf, end};
}

// Rounds to one decimal: 17345 microseconds give "17.3 ms".
std::string Milliseconds(std::chrono::microseconds took) {
  char buf[32];
  const double ms = static_cast<double>(took.count()) / 1000.0;
  const auto end = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 1).ptr;
  return std::string(buf, end) + " ms";
}

// The tty a device path stands for: udev's links (/dev/serial/by-id/...) lead to ttyUSBn.
std::filesystem::path TtyPath(const std::string& device) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(device, ec);
  // A path that does not resolve is kept as given, so the latency line can still name it.
  return ec ? std::filesystem::path(device) : real;
}

std::string SettingsLine(const modbuslink::Settings& s) {
  // In seconds as a double, so that 1500 ms prints as "1.5" and 1000 ms as "1".
  const auto timeout = std::chrono::duration<double>(s.Timeout).count();
  std::string line = s.Address + ": " + std::to_string(s.BaudRate) + " bit/s " +
                     std::to_string(s.DataBits) + s.Parity + std::to_string(s.StopBits) +
                     ", slave " + std::to_string(scraper::kSlave) + ", timeout ";
  char buf[32];
  line.append(buf, std::to_chars(buf, buf + sizeof buf, timeout).ptr);
  return line + " s";
}

std::string LatencyLine(const Options& options) {
  // Resolved here too, because the messages need the tty's own name: for a link leading to
  // /dev/ttyUSB0 the hint names .../devices/ttyUSB0/latency_timer, not the link.
  const auto tty = TtyPath(options.device);
  const auto timer = LatencyTimer(options.sysfs, options.device);
  if (!timer) return "USB latency timer: not shown by sysfs for " + tty.string();
  std::string line = "USB latency timer: " + std::to_string(*timer) + " ms";
  if (*timer > 1) {
    // The adapter holds back what it has received until the timer runs out.
    line += " (answers may come in pieces that much apart; 1 ms is quickest: echo 1 > " +
            (options.sysfs / "bus/usb-serial/devices" / tty.filename() / "latency_timer").string() +
            ")";
  }
  return line;
}

Outcome Read(modbuslink::Link& link, const scraper::Register& reading) {
  const auto start = Clock::now();
  auto value = scraper::ReadRegister(link, reading);
  // Measured for failures as well, where it tells how long the attempt lasted before giving up.
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  return {&reading, std::move(value), took};
}

std::string Summary(const std::vector<Outcome>& outcomes) {
  std::string failed;
  std::size_t answered = 0;
  auto fastest = std::chrono::microseconds::max();
  auto slowest = std::chrono::microseconds::zero();
  for (const Outcome& o : outcomes) {
    // Failed readings add their name but not their time, so one timeout does not stretch the range
    // given for the answers.
    if (!o.value) {
      failed += (failed.empty() ? "" : ", ") + std::string(o.reading->name);
      continue;
    }
    ++answered;
    fastest = std::min(fastest, o.took);
    slowest = std::max(slowest, o.took);
  }
  std::string line =
      std::to_string(answered) + " of " + std::to_string(outcomes.size()) + " readings answered";
  // Without this test, a run with no answers would print the starting value of fastest, the
  // largest duration there is.
  if (answered > 0) line += ", in " + Milliseconds(fastest) + " to " + Milliseconds(slowest);
  if (!failed.empty()) line += "; failed: " + failed;
  return line;
}

}  // namespace

std::optional<int> LatencyTimer(const std::filesystem::path& sysfs, const std::string& device) {
  std::ifstream in(sysfs / "bus/usb-serial/devices" / TtyPath(device).filename() / "latency_timer");
  int ms = 0;
  // A file that is absent, unreadable or does not start with a number fails the extraction, so all
  // of these count as no timer.
  if (!(in >> ms) || ms < 0) return std::nullopt;
  return ms;
}

std::string OutcomeLine(const Outcome& o) {
  std::string line(o.reading->name);
  if (!o.value)
    return line + ": failed after " + Milliseconds(o.took) + ": " + o.value.error().Text();
  return line + ": " + Shortest(*o.value) + " " + std::string(o.reading->unit) + " (" +
         Milliseconds(o.took) + ")";
}

int Check(const Options& options, std::ostream& out, std::ostream& err) {
  modbuslink::Link link(scraper::LineSettings(options.device));
  // Flushed before connecting, so the settings are on screen even if the connection fails or takes
  // time.
  out << SettingsLine(scraper::LineSettings(options.device)) << '\n'
      << LatencyLine(options) << '\n'
      << std::flush;
  if (auto connected = link.Connect(); !connected) {
    err << "powermeter_exporter-check: "
        << errors::Wrap("connecting modbus client: %w", connected.error()).Text() << '\n';
    return kNotOpened;
  }
  std::vector<Outcome> outcomes;
  for (const scraper::Register& reading : scraper::kRegisterMap) {
    outcomes.push_back(Read(link, reading));
    out << OutcomeLine(outcomes.back()) << '\n' << std::flush;  // a silent meter takes 17 s
  }
  out << Summary(outcomes) << '\n';
  // A single failure is enough for kSomeFailed: 15 answers out of 16 still give exit status 1.
  const bool all =
      std::ranges::all_of(outcomes, [](const Outcome& o) { return o.value.has_value(); });
  return all ? kAllAnswered : kSomeFailed;
}

// Expects args without the program name. With none, the default device in Options stands.
int Main(std::span<const char* const> args, std::ostream& out, std::ostream& err) {
  Options options;
  if (!args.empty()) {
    const std::string_view arg = args[0];
    // Requested help goes to out with status 0; the same text for a bad command line goes to err
    // with status 2.
    if (arg == "-h" || arg == "--help") {
      out << kUsage;
      return kAllAnswered;
    }
    // A leading dash is refused so that a mistyped option is not opened as a device.
    if (args.size() > 1 || arg.empty() || arg.starts_with('-')) {
      err << kUsage;
      return kNotOpened;
    }
    options.device = arg;
  }
  return Check(options, out, err);
}

}  // namespace commission
