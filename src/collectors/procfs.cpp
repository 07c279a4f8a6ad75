#include "procfs.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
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
  // from_chars stops quietly at the first character that does not fit, so "12kB" would pass as 12
  // without the check on end. A number too large for Int sets ec and is refused too.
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
    // Callers with fixed arrays depend on this stop: they return false once the last slot is
    // filled. The test j > i skips the empty field left by trailing whitespace.
    if (j > i && !f(s.substr(i, j - i))) return;
    i = j;
  }
}

template <class Int>
bool ReadInt(std::string_view text, Int& out) {
  const auto v = ParseInt<Int>(text);
  if (v) out = *v;
  return v.has_value();
}

// The first field of rest, which then begins after it; empty at the end.
std::string_view NextField(std::string_view& rest) {
  const char* p = rest.data();
  const char* const end = p + rest.size();
  while (p != end && IsSpace(*p)) ++p;
  const char* const first = p;
  while (p != end && !IsSpace(*p)) ++p;
  rest = std::string_view(p, end);
  return std::string_view(first, p);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The next field of rest when it is digits, perhaps after a minus sign; rest then begins after
// it. Nothing when the field holds anything else or rest holds no field.
std::optional<std::string_view> NextInteger(std::string_view& rest) {
  const char* p = rest.data();
  const char* const end = p + rest.size();
  while (p != end && IsSpace(*p)) ++p;
  const char* const first = p;
  if (p != end && *p == '-') ++p;
  const char* const digits = p;
  while (p != end && IsDigit(*p)) ++p;
  if (p == digits || (p != end && !IsSpace(*p))) return std::nullopt;
  rest = std::string_view(p, end);
  return std::string_view(first, p);
}

// Whether what NextInteger found reads as a signed or an unsigned 64-bit number. Up to 18
// digits always do, so only longer ones need the full parse.
bool FitsIn64Bits(std::string_view integer) {
  const std::size_t digits = integer.size() - (integer.front() == '-' ? 1 : 0);
  return digits <= 18 || ParseInt<std::int64_t>(integer) || ParseInt<std::uint64_t>(integer);
}

std::optional<std::uint64_t> ParseLimit(std::string_view text) {
  if (text == "unlimited") return std::numeric_limits<std::uint64_t>::max();
  return ParseInt<std::uint64_t>(text);
}

std::string_view NextLine(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  // Without a newline the line is all that is left, and rest becomes empty, which ends the
  // callers' loops.
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

// "Max <name>  <soft> <hard> [units]": the name ends at the first run of two spaces.
bool ParseLimitsLine(std::string_view line, ProcLimits& out) {
  if (!line.starts_with("Max")) return false;
  // Names hold single spaces, so only a double one ends them. In "Max open files      1024
  // 4096      files" the gap is at 14, and the values are "1024" and "4096"; the units are not
  // looked at.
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
  // The hard limit is checked for shape but not kept.
  if (!soft || !ParseLimit(values[1])) return false;
  if (name == "Max open files") out.max_open_files = soft;
  if (name == "Max address space") out.max_address_space = soft;
  return true;
}

// Field number of a process's "stat", which NextInteger found: a reported one parsed into place,
// any other only checked to fit.
bool ReadField(int number, std::string_view field, ProcStat& st) {
  switch (number) {
    case 14:
      return ReadInt(field, st.utime);
    case 15:
      return ReadInt(field, st.stime);
    case 20:
      return ReadInt(field, st.num_threads);
    case 22:
      return ReadInt(field, st.starttime);
    case 23:
      return ReadInt(field, st.vsize);
    case 24:
      return ReadInt(field, st.rss);
    default:
      return FitsIn64Bits(field);
  }
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view contents) {
  const std::size_t open = contents.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // Searched with memrchr: the numeric fields after the name make up most of the file.
  const auto* last = static_cast<const char*>(::memrchr(contents.data(), ')', contents.size()));
  if (last == nullptr || last < contents.data() + open) return std::nullopt;
  const auto close = static_cast<std::size_t>(last - contents.data());

  constexpr int kLast = 24;  // rss
  ProcStat st;
  std::string_view rest = contents.substr(close + 1);
  NextField(rest);  // 3, the state letter
  for (int number = 4; number <= kLast; ++number) {
    const auto field = NextInteger(rest);
    if (!field || !ReadField(number, *field, st)) return std::nullopt;
  }
  return st;
}

std::optional<ProcLimits> ParseProcLimits(std::string_view contents) {
  NextLine(contents);  // column headings
  ProcLimits out;
  while (!contents.empty()) {
    // A blank line fails here as well, but the newline that ends the last line does not make one.
    // With headings alone, the result is present and both limits are empty.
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
    // The first "btime" line with a value settles the result: if its number is malformed, nothing
    // is returned and no later line is tried.
    if (n == 2 && words[0] == "btime") return ParseInt<std::uint64_t>(words[1]);
  }
  return std::nullopt;
}

}  // namespace collectors
