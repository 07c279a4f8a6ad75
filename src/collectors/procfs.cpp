#include "procfs.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

namespace collectors {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

template <class Int>
std::optional<Int> ParseInt(std::string_view text) {
  Int v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Calls f(field) for each whitespace-separated field; stops early when f returns false.
template <class F>
void ForEachField(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i && !f(s.substr(i, j - i))) return;
    i = j;
  }
}

// Whether text reads as a signed or an unsigned 64-bit number. Up to 18 digits always fit, so
// only longer ones need the full parse.
bool IsInteger(std::string_view text) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 18) {
    return ParseInt<std::int64_t>(text) || ParseInt<std::uint64_t>(text);
  }
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> ParseLimit(std::string_view text) {
  if (text == "unlimited") return std::numeric_limits<std::uint64_t>::max();
  return ParseInt<std::uint64_t>(text);
}

std::string_view NextLine(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

// "Max <name>  <soft> <hard> [units]": the name ends at the first run of two spaces.
bool ParseLimitsLine(std::string_view line, ProcLimits& out) {
  if (!line.starts_with("Max")) return false;
  const std::size_t gap = line.find("  ");
  if (gap == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, gap);
  std::string_view values[2];
  int n = 0;
  ForEachField(line.substr(gap), [&](std::string_view field) {
    values[n++] = field;
    return n < 2;
  });
  if (n < 2) return false;
  const auto soft = ParseLimit(values[0]);
  if (!soft || !ParseLimit(values[1])) return false;
  if (name == "Max open files") out.max_open_files = soft;
  if (name == "Max address space") out.max_address_space = soft;
  return true;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view contents) {
  const std::size_t open = contents.find('(');
  const std::size_t close = contents.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  constexpr int kFirst = 3;  // the state letter follows the command name
  constexpr int kLast = 24;  // rss
  std::array<std::string_view, kLast - kFirst + 1> fields;
  std::size_t n = 0;
  ForEachField(contents.substr(close + 1), [&](std::string_view text) {
    fields[n++] = text;
    return n < fields.size();
  });
  if (n < fields.size()) return std::nullopt;
  const auto field = [&](int number) { return fields[static_cast<std::size_t>(number - kFirst)]; };
  for (int i = kFirst + 1; i <= kLast; ++i) {
    if (!IsInteger(field(i))) return std::nullopt;
  }
  const auto utime = ParseInt<std::uint64_t>(field(14));
  const auto stime = ParseInt<std::uint64_t>(field(15));
  const auto num_threads = ParseInt<std::int64_t>(field(20));
  const auto starttime = ParseInt<std::uint64_t>(field(22));
  const auto vsize = ParseInt<std::uint64_t>(field(23));
  const auto rss = ParseInt<std::int64_t>(field(24));
  if (!utime || !stime || !num_threads || !starttime || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *num_threads, *starttime, *vsize, *rss};
}

std::optional<ProcLimits> ParseProcLimits(std::string_view contents) {
  NextLine(contents);  // column headings
  ProcLimits out;
  while (!contents.empty()) {
    if (!ParseLimitsLine(NextLine(contents), out)) return std::nullopt;
  }
  return out;
}

const std::optional<ProcLimits>& ProcLimitsParser::Parse(std::string_view contents) {
  if (parsed_ && contents == last_) return limits_;
  limits_ = ParseProcLimits(contents);
  last_.assign(contents);
  parsed_ = true;
  return limits_;
}

std::optional<std::uint64_t> ParseBootTime(std::string_view contents) {
  while (!contents.empty()) {
    std::string_view words[2];
    int n = 0;
    ForEachField(NextLine(contents), [&](std::string_view field) {
      words[n++] = field;
      return n < 2;
    });
    if (n == 2 && words[0] == "btime") return ParseInt<std::uint64_t>(words[1]);
  }
  return std::nullopt;
}

}  // namespace collectors
