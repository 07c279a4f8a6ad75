#include "cost.hpp"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client.hpp"

namespace soak {
namespace {

struct Options {
  int pid = 0;
  std::uint16_t port = 9555;
  int scrapes = 500;
  int rounds = 7;
};

std::optional<Options> Parse(int argc, char** argv) {
  Options options;
  if (argc % 2 != 0) return std::nullopt;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i], value = argv[i + 1];
    int number = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || ptr != value.data() + value.size() || number <= 0) return std::nullopt;
    if (arg == "--pid")
      options.pid = number;
    else if (arg == "--port")
      options.port = static_cast<std::uint16_t>(number);
    else if (arg == "--scrapes")
      options.scrapes = number;
    else if (arg == "--rounds")
      options.rounds = number;
    else
      return std::nullopt;
  }
  if (options.pid == 0) return std::nullopt;
  return options;
}

// Nanoseconds on a CPU of every thread of the process: the first field of each schedstat.
std::optional<long long> CpuNanoseconds(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return std::nullopt;
  long long total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    long long ns = 0;
    if (stat >> ns) total += ns;  // a thread that has just ended counts no more
  }
  ::closedir(dir);
  return total;
}

// The scrapes the exporter had finished when it wrote this body: its requests counter, summed
// over the status codes.
std::optional<double> Served(std::string_view body) {
  constexpr std::string_view kName = "metrics_handler_requests_total{";
  double total = 0;
  bool seen = false;
  for (std::size_t at = 0; (at = body.find(kName, at)) != std::string_view::npos;) {
    if (at > 0 && body[at - 1] != '\n') {
      at += kName.size();
      continue;
    }
    const std::size_t end = body.find('\n', at);
    const std::string_view line = body.substr(at, end - at);
    const std::size_t blank = line.rfind(' ');
    double value = 0;
    const std::string_view number = line.substr(blank + 1);
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec == std::errc()) {
      total += value;
      seen = true;
    }
    at = end == std::string_view::npos ? body.size() : end;
  }
  if (!seen) return std::nullopt;
  return total;
}

// One round: the microseconds of CPU per scrape served, or why there are none.
std::expected<double, std::string> Round(Connection& connection, const Options& options) {
  std::optional<double> first, last;
  std::optional<long long> from, to;
  for (int i = 0; i < options.scrapes; ++i) {
    const auto answer = connection.Get(false);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status != 200) return std::unexpected("status " + std::to_string(answer->status));
    if (i == 0) {
      from = CpuNanoseconds(options.pid);
      first = Served(answer->body);
    } else if (i + 1 == options.scrapes) {
      to = CpuNanoseconds(options.pid);
      last = Served(answer->body);
    }
  }
  if (!from || !to) return std::unexpected("no schedstat for pid " + std::to_string(options.pid));
  if (!first || !last || *last <= *first) return std::unexpected("no scrape counter in the body");
  return static_cast<double>(*to - *from) / 1000.0 / (*last - *first);
}

}  // namespace

int Cost(int argc, char** argv) {
  const auto options = Parse(argc, argv);
  if (!options || options->scrapes < 2) return 2;
  auto connection = Connection::Open(options->port);
  if (!connection) {
    Event("cost-fail " + connection.error());
    return 1;
  }
  std::vector<double> each;
  for (int r = 0; r < options->rounds; ++r) {
    const auto us = Round(*connection, *options);
    if (!us) {
      Event("cost-fail " + us.error());
      return 1;
    }
    each.push_back(*us);
  }
  std::string list;
  for (const double us : each) list += (list.empty() ? "" : ",") + std::to_string(us);
  std::sort(each.begin(), each.end());
  Event("cost us_per_scrape=" + std::to_string(each[each.size() / 2]) +
        " rounds=" + std::to_string(options->rounds) +
        " scrapes=" + std::to_string(options->scrapes) + " each=" + list);
  return 0;
}

}  // namespace soak
