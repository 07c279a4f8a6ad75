// Load and checks for scripts/soak.sh, and a line stamper for the exporter's output.
//
//   soak_client stamp
//       copies standard input to standard output, each line prefixed with the wall-clock time of
//       its arrival (seconds since the epoch, to the microsecond) and a space
//   soak_client load [options]
//       scrapes http://127.0.0.1:PORT/metrics until SIGUSR1 and checks every answer; SIGTERM or
//       SIGINT end it at once, without the summary. Writes one stamped event a line:
//         ready idle=N                       the idle connections are open, the load begins
//         state DEVICE correct|zero|mixed|absent   a device's sixteen values changed state
//         misplaced DEVICE FIELD VALUE       a reading showed neither its own value nor 0 (the
//                                            first 20; the summary counts them all)
//         fail WHO REASON                    an answer that was missing, not 200 or did not parse
//         restart start=S was=S              process_start_time_seconds changed
//         sample scrapes=N failures=N open_fds=N rss=N   once a second, from the latest scrape
//         body PATH                          a copy of a plain body, for promtool
//         summary key=value ...              at the end
//     --port N          (9555)
//     --clients N       keep-alive scrapers (4), each at --rate scrapes a second (20)
//     --gzip-clients N  how many of those ask for gzip (2)
//     --idle N          connections that make one scrape and are then held idle until the end;
//                       each scrapes once more at the end to show it is still served (300)
//     --churn N         scrapes a second, each on a connection of its own (2)
//     --values0 LIST    the sixteen readings of device0, comma-separated, VoltageAN ... Frequency
//     --values1 LIST    the same for device1
//     --bodies DIR      keep a plain body every --bodies-every seconds (10), at most 30
//   soak_client hostile KIND [options]   one attack of the hostile stretch (hostile.hpp)
//   soak_client cost --pid PID [options] the exporter's CPU per scrape (cost.hpp)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client.hpp"
#include "cost.hpp"
#include "hostile.hpp"
#include "support/gunzip.hpp"

namespace {

using namespace soak;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Lines are cut out of an accumulating buffer because one read may end in the middle of a line or
// bring several. A line gets the stamp of the read that delivered its line feed, so lines
// completed by the same read share one stamp. End of input and a read error both end the loop.
int Stamper() {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Taken straight after the read, before any string work, so the stamp stays close to the
    // arrival.
    const std::string stamp = Stamp();
    pending.append(buf, static_cast<std::size_t>(n));
    std::string out;
    for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
      out.append(stamp).append(" ").append(pending, 0, at + 1);
      pending.erase(0, at + 1);
    }
    if (!out.empty()) WriteOut(out);
  }
  // A last line without a line feed is still written, stamped with the moment the input ended, and
  // gets the missing line feed.
  if (!pending.empty()) WriteOut(Stamp() + " " + pending + "\n");
  return 0;
}

// ---------------------------------------------------------------- the text format

constexpr std::size_t kFields = 16;
// The index into this table is the field number everywhere: in kSeries, in the --values lists and
// within each device's block of Scan::values. Reordering one means reordering them all.
constexpr std::array<std::string_view, kFields> kFieldNames{
    "VoltageAN",    "VoltageBN",      "VoltageCN",      "VoltageAB",
    "VoltageBC",    "VoltageCA",      "CurrentA",       "CurrentB",
    "CurrentC",     "ApparantPowerA", "ApparantPowerB", "ApparantPowerC",
    "ActivePowerA", "ActivePowerB",   "ActivePowerC",   "Frequency"};
constexpr std::size_t kMeterSeries = 2 * kFields;
// Slots in Scan::values. Device0 holds 0 to 15, device1 holds 16 to 31, and the three process
// metrics follow at 32, 33 and 34, which makes kWatchedCount 35.
enum Watched : std::size_t {
  kOpenFds = kMeterSeries,
  kResident,
  kStartTime,
  kWatchedCount,
};

// Sample keys as the exposition writes them, meter series first (device, then field order).
std::vector<std::string> WatchedKeys() {
  // Entry i must be the series of kFieldNames[i]; nothing checks this, and a swap would show up as
  // misplaced readings.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, kFields> kSeries{{
      {"voltage", "phases=\"A_N\""},
      {"voltage", "phases=\"B_N\""},
      {"voltage", "phases=\"C_N\""},
      {"voltage", "phases=\"A_B\""},
      {"voltage", "phases=\"B_C\""},
      {"voltage", "phases=\"C_A\""},
      {"current", "phase=\"A\""},
      {"current", "phase=\"B\""},
      {"current", "phase=\"C\""},
      {"apparent_power", "phase=\"A\""},
      {"apparent_power", "phase=\"B\""},
      {"apparent_power", "phase=\"C\""},
      {"active_power", "phase=\"A\""},
      {"active_power", "phase=\"B\""},
      {"active_power", "phase=\"C\""},
      {"frequency", ""},
  }};
  std::vector<std::string> keys;
  for (const char* device : {"device0", "device1"}) {
    for (const auto& [family, label] : kSeries) {
      // The first key comes out as siemens_pac3100_voltage{device="device0",phases="A_N"}. Keys
      // are compared as plain text, so another label order or an added space in the exposition
      // would make a series count as absent. Frequency has no second label and closes straight
      // after the device.
      std::string key = "siemens_pac3100_" + std::string(family) + "{device=\"" + device + "\"";
      if (!label.empty()) key += "," + std::string(label);
      keys.push_back(key + "}");
    }
  }
  // These three must stay in the order of the Watched enumerators, since the position in this
  // vector becomes the slot.
  keys.push_back("process_open_fds");
  keys.push_back("process_resident_memory_bytes");
  keys.push_back("process_start_time_seconds");
  return keys;
}

// Digits are accepted everywhere but in first place, so "a1" is a name and "1a" yields length 0 in
// NameLength.
bool IsNameChar(char c, bool first, bool colon) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return letter || (colon && c == ':') || (!first && c >= '0' && c <= '9');
}

// Length of the name at the start of `text` (metric names may hold ':', label names not).
std::size_t NameLength(std::string_view text, bool colon) {
  std::size_t n = 0;
  while (n < text.size() && IsNameChar(text[n], n == 0, colon)) ++n;
  return n;
}

// The number must use up the whole text: "12x" and an empty string fail, and so does a value
// outside the range of double. The exposition's spellings of the special values are matched first,
// as from_chars takes no leading plus sign.
std::optional<double> ParseValue(std::string_view text) {
  if (text == "NaN") return std::nan("");
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The label set `{...}` at the start of `text`; yields its length.
std::expected<std::size_t, std::string> LabelsLength(std::string_view text) {
  // Starts behind the opening brace, which the caller has already seen.
  std::size_t at = 1;
  while (at < text.size() && text[at] != '}') {
    const std::size_t name = NameLength(text.substr(at), false);
    if (name == 0) return std::unexpected("bad label name");
    at += name;
    if (text.substr(at, 2) != "=\"") return std::unexpected("label without =\"");
    for (at += 2; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] == '\n') return std::unexpected("line feed in a label value");
      if (text[at] != '\\') continue;
      // Steps onto the escaped character, and the loop's own increment then passes it, so an
      // escaped quote does not close the value. A backslash as the last character of the text is
      // an error.
      if (++at >= text.size() || (text[at] != '\\' && text[at] != '"' && text[at] != 'n')) {
        return std::unexpected("bad escape in a label value");
      }
    }
    if (at >= text.size()) return std::unexpected("label value not closed");
    ++at;
    // The comma is skipped before the loop looks for the closing brace, so a trailing comma as in
    // {a="b",} is accepted.
    if (at < text.size() && text[at] == ',') ++at;
  }
  if (at >= text.size()) return std::unexpected("label set not closed");
  // Counts both braces. For {a="b"} the name ends at 2, the value starts at 4, its closing quote
  // is at 5 and the brace at 6, so the result is 7.
  return at + 1;
}

// The key is a view into the scanned line, so a sample must not outlive the body it came from.
struct Sample {
  std::string_view key;  // name and labels as written
  double value;
};

// Parses from left to right: name, optional labels, one space, value, optional timestamp. For "up
// 1 1700" the key is "up", the text after the second space is checked as a whole number and then
// dropped, and the value is 1.
std::expected<Sample, std::string> ParseSample(std::string_view line) {
  std::size_t at = NameLength(line, true);
  if (at == 0) return std::unexpected("bad metric name");
  if (at < line.size() && line[at] == '{') {
    const auto labels = LabelsLength(line.substr(at));
    if (!labels) return std::unexpected(labels.error());
    at += *labels;
  }
  if (at >= line.size() || line[at] != ' ') return std::unexpected("no space before the value");
  std::string_view rest = line.substr(at + 1);
  const auto space = rest.find(' ');  // an optional timestamp follows
  if (space != std::string_view::npos) {
    long long stamp = 0;
    const auto tail = rest.substr(space + 1);
    const auto [ptr, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), stamp);
    if (ec != std::errc() || ptr != tail.data() + tail.size())
      return std::unexpected("bad timestamp");
    rest = rest.substr(0, space);
  }
  const auto value = ParseValue(rest);
  if (!value) return std::unexpected("bad value");
  return Sample{line.substr(0, at), *value};
}

// Yields the problem, or nothing when the line is acceptable. Comments other than HELP and TYPE
// pass unchecked, as does the text of a HELP line.
std::optional<std::string> CheckComment(std::string_view line) {
  if (!line.starts_with("# HELP ") && !line.starts_with("# TYPE ")) return std::nullopt;
  // Both prefixes are seven characters long, so one offset serves for either.
  const std::string_view rest = line.substr(7);
  const std::size_t name = NameLength(rest, true);
  if (name == 0 || (name < rest.size() && rest[name] != ' ')) return "bad name in a comment";
  if (line.starts_with("# HELP ")) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kKinds{"counter", "gauge", "summary", "untyped",
                                                          "histogram"};
  // For "# TYPE x gauge" the name length is 1 and the kind is "gauge". The kind must match
  // exactly; a line that stops after the name gives an empty kind and is refused.
  const std::string_view kind = name < rest.size() ? rest.substr(name + 1) : "";
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) return "unknown TYPE";
  return std::nullopt;
}

// A value without content means that the series was not in the body, which is different from a
// reading of 0.
struct Scan {
  std::string error;  // empty when every line parses
  std::array<std::optional<double>, kWatchedCount> values{};
};

// Every line is checked, but only the watched series are stored. Scanning stops at the first bad
// line, so the values are complete only when the error is empty. If a watched key appears twice,
// the later line wins.
Scan ScanBody(std::string_view body) {
  // Built once, on the first call. The map below holds views into these strings, so the vector
  // must be initialized first and must not change afterwards.
  static const std::vector<std::string> keys = WatchedKeys();
  static const std::unordered_map<std::string_view, std::size_t> slots = [] {
    std::unordered_map<std::string_view, std::size_t> map;
    for (std::size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], i);
    return map;
  }();
  Scan scan;
  // The loop below relies on this check. With a line feed at the end of the body, each remaining
  // piece has one too, so the search cannot fail and every pass removes at least one character.
  if (body.empty() || body.back() != '\n') scan.error = "body does not end with a line feed";
  std::size_t number = 0;
  while (scan.error.empty() && !body.empty()) {
    ++number;
    const auto end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    body.remove_prefix(end + 1);
    std::string problem;
    if (line.empty()) {
      problem = "empty line";
    } else if (line.front() == '#') {
      problem = CheckComment(line).value_or("");
    } else if (const auto sample = ParseSample(line); !sample) {
      problem = sample.error();
    } else if (const auto slot = slots.find(sample->key); slot != slots.end()) {
      scan.values[slot->second] = sample->value;
    }
    if (!problem.empty()) {
      scan.error = "line " + std::to_string(number) + ": " + problem + ": " +
                   std::string(line.substr(0, 100));
    }
  }
  return scan;
}

// ---------------------------------------------------------------- checks and shared state

struct Config {
  std::uint16_t port = 9555;
  int clients = 4;
  int rate = 20;
  int gzipClients = 2;
  int idle = 300;
  int churn = 2;
  // Indexed by device, then field. ParseValues fills it with singles widened to double, which is
  // what makes exact comparison with the scraped values possible.
  std::array<std::array<double, kFields>, 2> expected{};
  std::string bodies;
  int bodiesEvery = 10;
};

// The readings that show neither their own value nor 0 (a failed reading): another reading's
// value in this one's field, which no fault may ever cause.
std::vector<std::size_t> Misplaced(const Scan& scan, std::size_t device, const Config& config) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < kFields; ++i) {
    const auto& got = scan.values[device * kFields + i];
    const double want = config.expected[device][i];
    // The comparison is exact, without a tolerance. NaN differs from itself and needs its own
    // test, so that an expected NaN counts as right. An absent series is not misplaced;
    // DeviceState accounts for it.
    if (!got || *got == 0 || *got == want || (std::isnan(*got) && std::isnan(want))) continue;
    out.push_back(i);
  }
  return out;
}

// Needs all sixteen fields to agree: fifteen right readings and one zero are "mixed", and so are
// fifteen right readings and one absent. "correct" is tested before "zero", so a device whose
// expected readings are all 0 is reported as correct.
std::string_view DeviceState(const Scan& scan, std::size_t device, const Config& config) {
  std::size_t present = 0, right = 0, zero = 0;
  for (std::size_t i = 0; i < kFields; ++i) {
    const auto& got = scan.values[device * kFields + i];
    if (!got) continue;
    ++present;
    const double want = config.expected[device][i];
    if (*got == want || (std::isnan(*got) && std::isnan(want))) ++right;
    if (*got == 0) ++zero;
  }
  if (present == 0) return "absent";
  if (right == kFields) return "correct";
  if (zero == kFields) return "zero";
  return "mixed";
}

// What the scraper threads, the churner and the main thread have in common. The three counters are
// atomic and need no lock; mu_ guards the misplaced count, the device states and the latest
// process metrics.
class Shared {
 public:
  explicit Shared(const Config& config) : config_(config) {}

  // Checks one answer; yields the problem, or nothing when it is sound.
  std::optional<std::string> Check(const Response& response, bool gzip) {
    if (response.status != 200) return "status " + std::to_string(response.status);
    if (response.contentType != "text/plain; version=0.0.4; charset=utf-8") {
      return "Content-Type " + response.contentType;
    }
    // Compared in both directions: a gzip request must get gzip, and a plain request must get an
    // answer without any Content-Encoding.
    if (response.contentEncoding != (gzip ? "gzip" : "")) {
      return "Content-Encoding \"" + response.contentEncoding + "\"";
    }
    std::string body = response.body;
    if (gzip) {
      auto plain = support::Gunzip(response.body);
      if (!plain) return plain.error();
      body = std::move(*plain);
    }
    const Scan scan = ScanBody(body);
    if (!scan.error.empty()) return scan.error;
    // Reached only by a body that parsed to the end, so a broken answer counts as a failure and
    // leaves device states and process metrics as they were.
    Record(scan);
    return std::nullopt;
  }

  void Fail(const std::string& who, const std::string& reason) {
    failures_.fetch_add(1);
    Event("fail " + who + " " + reason);
  }

  // Called by Scraper and Churner after each request, answered or not. A connection that could not
  // be opened is not counted here, nor are the scrapes of the idle connections.
  void Scraped() { scrapes_.fetch_add(1); }
  std::uint64_t Scrapes() const { return scrapes_.load(); }
  std::uint64_t Failures() const { return failures_.load(); }
  // Yields the number before the increment, so bodies are numbered from 0 and no number is given
  // out twice.
  int NextBody() { return bodies_.fetch_add(1); }

  std::uint64_t MisplacedCount() {
    std::lock_guard lock(mu_);
    return misplaced_;
  }

  // Scrapes and Failures read atomics and may be called with the lock held. MisplacedCount takes
  // the same non-recursive mutex and must not be.
  std::string SampleLine() {
    std::lock_guard lock(mu_);
    return "sample scrapes=" + std::to_string(Scrapes()) +
           " failures=" + std::to_string(Failures()) + " open_fds=" + Number(openFds_) +
           " rss=" + Number(resident_) + " start=" + Number(start_);
  }

 private:
  // Seventeen significant digits identify a double exactly, so two start times that differ also
  // print differently. A metric that has not been seen yet prints as a dash.
  static std::string Number(std::optional<double> v) {
    if (!v) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", *v);
    return text;
  }

  // The events are issued with the lock held, so they come in the order in which the states
  // changed, even when several clients check answers at once.
  void Record(const Scan& scan) {
    std::lock_guard lock(mu_);
    for (std::size_t device = 0; device < 2; ++device) {
      for (const std::size_t field : Misplaced(scan, device, config_)) {
        // The count says how many; the first few say which.
        if (misplaced_++ < kMisplacedShown) {
          Event("misplaced device" + std::to_string(device) + " " +
                std::string(kFieldNames[field]) + " " +
                Number(scan.values[device * kFields + field]));
        }
      }
      const std::string_view state = DeviceState(scan, device, config_);
      // The stored states start out empty, which no state name equals, so the first sound answer
      // reports both devices.
      if (state != states_[device]) {
        states_[device] = state;
        Event("state device" + std::to_string(device) + " " + std::string(state));
      }
    }
    if (const auto start = scan.values[kStartTime]) {
      // The first start time seen is just remembered; a restart needs an earlier one to differ
      // from.
      if (start_ && *start != *start_) {
        Event("restart start=" + Number(start) + " was=" + Number(start_));
      }
      start_ = start;
    }
    // When a body lacks the metric, the last known value is kept for the sample line.
    if (scan.values[kOpenFds]) openFds_ = scan.values[kOpenFds];
    if (scan.values[kResident]) resident_ = scan.values[kResident];
  }

  // Held by reference, so the Config must outlive this object.
  const Config& config_;
  std::atomic<std::uint64_t> scrapes_{0};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<int> bodies_{0};
  static constexpr std::uint64_t kMisplacedShown = 20;
  std::mutex mu_;
  std::uint64_t misplaced_ = 0;
  std::array<std::string, 2> states_;
  std::optional<double> start_, openFds_, resident_;
};

// ---------------------------------------------------------------- the clients

using Millis = std::vector<double>;

double ElapsedMs(Steady::time_point since) {
  return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

// Sleeps to the next point of a fixed grid; points that have already passed are skipped.
void NextTick(Steady::time_point& due, Steady::duration period) {
  std::this_thread::sleep_until(due);
  due += period;
  // A caller that is late does not catch up with a burst; its schedule restarts from now. With a
  // period of 50 ms and a point due at 100, waking on time makes 150 the next point, but waking at
  // 270 makes it 320.
  if (const auto now = Steady::now(); due < now) due = now + period;
}

void KeepBody(const Config& config, Shared& shared, const std::string& body) {
  if (config.bodies.empty()) return;
  const int number = shared.NextBody();
  // Numbers 0 to 29 are written, thirty files in all; later calls raise the counter and write
  // nothing.
  if (number >= 30) return;
  const std::string path = config.bodies + "/body-" + std::to_string(number) + ".txt";
  std::ofstream(path, std::ios::binary) << body;
  Event("body " + path);
}

// Body of one keep-alive client's thread. Each thread appends to a latency vector of its own, so
// no lock is needed, but the vector may be read only after the thread is joined. A stop request is
// noticed between rounds, not during a sleep or a request.
void Scraper(std::stop_token stop, int index, const Config& config, Shared& shared,
             Millis& latencies) {
  const bool gzip = index < config.gzipClients;
  const std::string who = "scraper" + std::to_string(index) + (gzip ? "/gzip" : "/plain");
  const Steady::duration period = std::chrono::nanoseconds(1s) / config.rate;
  // Spreads the clients evenly over one period. With 4 clients at 20 scrapes a second the period
  // is 50 ms and they start at 0, 12.5, 25 and 37.5 ms. ParseArgs keeps both divisors at 1 or
  // more.
  auto due = Steady::now() + period * index / config.clients;
  // One client keeps the bodies, and it must be a plain one because response->body is written as
  // received. If all clients ask for gzip, no index matches and no body is kept.
  const bool keeper = index == config.gzipClients;  // the first plain scraper
  // Set an hour back so that the first sound body is kept at once with any interval up to an hour.
  auto lastKept = Steady::now() - 1h;
  std::optional<Connection> connection;
  while (!stop.stop_requested()) {
    NextTick(due, period);
    if (!connection) {
      auto opened = Connection::Open(config.port);
      if (!opened) {
        shared.Fail(who, opened.error());
        // Goes back through NextTick, so a refused connection is retried at the scrape rate and
        // not in a tight loop.
        continue;
      }
      connection.emplace(std::move(*opened));
    }
    const auto begin = Steady::now();
    const auto response = connection->Get(gzip);
    shared.Scraped();
    if (!response) {
      shared.Fail(who, response.error());
      // After a failed exchange the connection is given up and the next round opens a new one. An
      // answer that merely fails the check leaves it in use.
      connection.reset();
      continue;
    }
    // Measured before the check, so unpacking and parsing do not count, and neither does opening
    // the connection. Answers that then fail the check are included.
    latencies.push_back(ElapsedMs(begin));
    if (const auto problem = shared.Check(*response, gzip)) {
      shared.Fail(who, *problem);
    } else if (keeper && Steady::now() - lastKept >= std::chrono::seconds(config.bodiesEvery)) {
      lastKept = Steady::now();
      KeepBody(config, shared, response->body);
    }
  }
}

void Churner(std::stop_token stop, const Config& config, Shared& shared, Millis& latencies) {
  // A rate of 0 turns churning off; without this return the division below would be by zero.
  if (config.churn <= 0) return;
  const Steady::duration period = std::chrono::nanoseconds(1s) / config.churn;
  auto due = Steady::now() + period;
  while (!stop.stop_requested()) {
    NextTick(due, period);
    // The clock starts before the connection is opened, so churn latencies include the connection
    // setup, unlike those of the keep-alive scrapers.
    const auto begin = Steady::now();
    auto connection = Connection::Open(config.port);
    if (!connection) {
      shared.Fail("churn", connection.error());
      continue;
    }
    const auto response = connection->Get(false);
    shared.Scraped();
    if (!response) {
      shared.Fail("churn", response.error());
      continue;
    }
    latencies.push_back(ElapsedMs(begin));
    if (const auto problem = shared.Check(*response, false)) shared.Fail("churn", *problem);
  }
}

// Runs on the main thread, one connection after another, before the load starts. A connection is
// kept if it answered at all, even when the check found a problem; one that failed to open or to
// answer is reported and not replaced, so the result may be shorter than config.idle.
std::vector<Connection> OpenIdle(const Config& config, Shared& shared) {
  std::vector<Connection> idle;
  for (int i = 0; i < config.idle; ++i) {
    auto connection = Connection::Open(config.port);
    if (!connection) {
      shared.Fail("idle", connection.error());
      continue;
    }
    const auto response = connection->Get(false);
    if (!response) {
      shared.Fail("idle", response.error());
      continue;
    }
    if (const auto problem = shared.Check(*response, false)) shared.Fail("idle", *problem);
    idle.push_back(std::move(*connection));
  }
  return idle;
}

// Counts the connections whose answer also passes the check. The others are reported as failures
// but stay in the vector, so idle_open and idle_answered in the summary can differ.
int StillServed(std::vector<Connection>& idle, Shared& shared) {
  int answered = 0;
  for (auto& connection : idle) {
    const auto response = connection.Get(false);
    if (!response) {
      shared.Fail("idle", "at the end: " + response.error());
    } else if (const auto problem = shared.Check(*response, false)) {
      shared.Fail("idle", "at the end: " + *problem);
    } else {
      ++answered;
    }
  }
  return answered;
}

// Takes the values by copy because it sorts them. A quantile is the element at the rounded-down
// index: of 150 values, p50 is element 75 and p99 is element 148, counted from 0. Without values,
// dashes keep the summary's keys in place.
std::string Quantiles(const std::string& prefix, Millis values) {
  if (values.empty()) return prefix + "_p50_ms=- " + prefix + "_p99_ms=- " + prefix + "_max_ms=-";
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(values.size())))];
  };
  char text[96];
  std::snprintf(text, sizeof text, "_p50_ms=%.3f %s_p99_ms=%.3f %s_max_ms=%.3f", at(0.5),
                prefix.c_str(), at(0.99), prefix.c_str(), values.back());
  return prefix + text;
}

// ---------------------------------------------------------------- command line

bool ParseValues(std::string_view list, std::array<double, kFields>& out) {
  for (std::size_t i = 0; i < kFields; ++i) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // Parsing as double would break the exact comparison: 230.1 becomes about 230.100006 as a
    // single, and that is the number the exposition shows.
    float value = 0;  // the meter's readings are singles, published widened
    const auto [ptr, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (ec != std::errc() || ptr != item.data() + item.size()) return false;
    out[i] = static_cast<double>(value);
    // The comma must be missing at the last item and nowhere else. Fifteen values fail at the
    // fifteenth, where a comma is expected; seventeen fail at the sixteenth, where one is left
    // over.
    if ((comma == std::string_view::npos) != (i + 1 == kFields)) return false;
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
  }
  return true;
}

// Options come in pairs from argv[2] on, and a repeated option overrides the earlier one. Both
// --values lists are required, since without them there is nothing to compare the readings with.
std::optional<Config> ParseArgs(int argc, char** argv) {
  Config config;
  bool have0 = false, have1 = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string_view value = argv[i + 1];
    int number = 0;
    const bool numeric =
        std::from_chars(value.data(), value.data() + value.size(), number).ec == std::errc();
    if (arg == "--values0") {
      have0 = ParseValues(value, config.expected[0]);
    } else if (arg == "--values1") {
      have1 = ParseValues(value, config.expected[1]);
    } else if (arg == "--bodies") {
      config.bodies = value;
    } else if (!numeric || number < 0) {
      return std::nullopt;
    } else if (arg == "--port") {
      config.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--clients") {
      // At least 1, because Scraper divides by the client count and by the rate.
      config.clients = std::max(number, 1);
    } else if (arg == "--rate") {
      config.rate = std::max(number, 1);
    } else if (arg == "--gzip-clients") {
      config.gzipClients = number;
    } else if (arg == "--idle") {
      config.idle = number;
    } else if (arg == "--churn") {
      config.churn = number;
    } else if (arg == "--bodies-every") {
      config.bodiesEvery = std::max(number, 1);
    } else {
      return std::nullopt;
    }
  }
  // Program name, mode and complete pairs make argc even. An odd count means a last option without
  // a value, which the loop has passed over.
  if ((argc % 2) != 0 || !have0 || !have1) return std::nullopt;
  return config;
}

int Load(const Config& config) {
  // Blocked signals stay pending until sigtimedwait collects them, so one sent while the idle
  // connections are still being opened takes effect at the first wait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread, so all inherit it

  Shared shared(config);
  std::vector<Connection> idle = OpenIdle(config, shared);
  Event("ready idle=" + std::to_string(idle.size()));

  // Taken after the idle connections are open, so their setup does not lower the reported rate.
  const auto begin = Steady::now();
  // One vector for each scraper and the last for the churner. The size is fixed before the threads
  // start, because they hold references to the elements.
  std::vector<Millis> latencies(static_cast<std::size_t>(config.clients) + 1);
  {
    // std::jthread passes its stop token as the first argument by itself. The other arguments
    // would be copied without std::ref and std::cref.
    std::vector<std::jthread> threads;
    for (int i = 0; i < config.clients; ++i) {
      threads.emplace_back(Scraper, i, std::cref(config), std::ref(shared),
                           std::ref(latencies[static_cast<std::size_t>(i)]));
    }
    threads.emplace_back(Churner, std::cref(config), std::ref(shared), std::ref(latencies.back()));
    for (;;) {
      const timespec second{1, 0};
      // Doubles as the one-second timer: a result below 0 normally means that the second passed
      // without a signal, and a sample line is due.
      const int sig = sigtimedwait(&signals, nullptr, &second);
      if (sig == SIGUSR1) break;
      // Ends the process without joining the threads or running destructors, so no summary is
      // written.
      if (sig == SIGTERM || sig == SIGINT) std::_Exit(1);
      if (sig < 0) Event(shared.SampleLine());
    }
  }  // the threads are asked to stop and joined here
  const double seconds = std::chrono::duration<double>(Steady::now() - begin).count();
  // Runs after the load threads are joined and before the summary is put together, so failures
  // found here are part of its failure count.
  const int answered = StillServed(idle, shared);

  Millis kept;
  // Stops before the last vector, which belongs to the churner and is summarized separately.
  for (std::size_t i = 0; i + 1 < latencies.size(); ++i) {
    kept.insert(kept.end(), latencies[i].begin(), latencies[i].end());
  }
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(shared.Scrapes()) / seconds);
  Event("summary scrapes=" + std::to_string(shared.Scrapes()) +
        " failures=" + std::to_string(shared.Failures()) + " rate=" + rate + " " +
        Quantiles("keepalive", kept) + " churn_count=" + std::to_string(latencies.back().size()) +
        " " + Quantiles("churn", latencies.back()) + " idle_open=" + std::to_string(idle.size()) +
        " idle_answered=" + std::to_string(answered) +
        " misplaced=" + std::to_string(shared.MisplacedCount()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "stamp") return Stamper();
  if (mode == "hostile") {
    if (const int status = soak::Hostile(argc, argv); status != 2) return status;
  }
  if (mode == "cost") {
    if (const int status = soak::Cost(argc, argv); status != 2) return status;
  }
  if (mode == "load") {
    if (const auto config = ParseArgs(argc, argv)) return Load(*config);
  }
  std::fputs(
      "usage: soak_client stamp\n"
      "       soak_client load --values0 V,...(16) --values1 V,...(16) [--port N] [--clients N]\n"
      "                        [--rate N] [--gzip-clients N] [--idle N] [--churn N]\n"
      "                        [--bodies DIR] [--bodies-every SECONDS]\n"
      "       soak_client hostile idle|slow|heads|partial|pipeline|gzip-pipeline|trailer|\n"
      "                           chunk-ext|malformed|fields|body-length|body-chunks\n"
      "                           [--count N] [--bytes B] [--requests M] [--hold S]\n"
      "                           [--seconds S] [--deadline S] [--port N]\n"
      "       soak_client cost --pid PID [--port N] [--scrapes N] [--rounds N]\n",
      stderr);
  return 2;
}
