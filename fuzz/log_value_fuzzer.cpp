// The process logger's value quoting and whole console lines, for values of any bytes (an
// error text can carry whatever a meter or the system put in it).
//
// The input is the value given to AppendValue. For RenderLine, when it is long enough, byte 0
// gives the level, bytes 1-5 the time and the rest, split at NUL bytes, the message and then
// field names and values in turn.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "render.hpp"
#include "timestamp.hpp"

namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The length of the well-formed UTF-8 sequence at s[i] (RFC 3629), or 0 for none.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  // Does no bounds check of its own, so the tests below compare `left` first and rely on && and ||
  // stopping early. The cast keeps bytes from 0x80 up positive where char is signed.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned char b0 = at(0);
  const std::size_t left = s.size() - i;
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are missing on purpose: they could only begin a two-byte form of an ASCII
  // character, so they fall through to the final 0, as stray continuation bytes do.
  if (in(b0, 0xC2, 0xDF)) return left >= 2 && in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    // The second byte is left out of this test because its range depends on the first.
    if (left < 3 || !in(at(2), 0x80, 0xBF)) return 0;
    // After 0xE0 a second byte below 0xA0 would spell a value under 0x800 in too many bytes. After
    // 0xED one above 0x9F would spell a surrogate: ED A0 80 would be U+D800.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(at(1), lo, hi) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    if (left < 4 || !in(at(2), 0x80, 0xBF) || !in(at(3), 0x80, 0xBF)) return 0;
    // The same two limits for four bytes: F0 90 80 80 is U+10000, the first value that needs them,
    // and F4 8F BF BF is U+10FFFF, the last one there is.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(at(1), lo, hi) ? 4 : 0;
  }
  return 0;
}

bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Every byte that is not part of well-formed UTF-8 becomes one U+FFFD.
std::string Replaced(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) {
      out.append(kReplacement);
      // Moves one byte, not the length the lead byte promised, so the next byte is judged afresh.
      // E2 82 41 gives two replacements and then "A", because 82 cannot begin a sequence.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Tells which values must be written without quotes: printable ASCII with no space, double quote
// or backslash. An empty value passes too, so CheckValue expects it to be written as nothing, not
// as a pair of quotes.
bool IsBare(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E || b == '"' || b == '\\') return false;
  }
  return true;
}

// Has no one-byte form, so `rune` must be at least 0x80; the range check in Unquote sees to that.
// The last continuation byte is common to all lengths and is added after the branches. 0xE9 gives
// 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void AppendUtf8(std::string& out, std::uint32_t rune) {
  if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
}

// Exactly `digits` lower-case hexadecimal digits.
std::optional<std::uint32_t> Hex(std::string_view s, std::size_t at, std::size_t digits) {
  if (at + digits > s.size()) return std::nullopt;
  // Eight digits fill the 32 bits exactly, so the longest escape cannot overflow.
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const char c = s[at + k];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    // Upper-case digits leave d at -1 and are refused like any other character.
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// Decodes a quoted value, refusing any form the quoting must not produce: a raw control
// byte or quote, an unknown escape, an escape for what has a shorter one or needs none.
std::string Unquote(std::string_view quoted) {
  // The size comes first: front() and back() need a character, and a lone double quote would
  // otherwise count as both ends.
  fuzz::Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
              "a quoted value is not between double quotes");
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto b = static_cast<unsigned char>(body[i]);
    // An escaped quote does not get here, since the branch for escapes consumes the character
    // after the backslash.
    fuzz::Check(b != '"', "a bare double quote inside a quoted value");
    fuzz::Check(b >= 0x20 && b != 0x7F, "a control byte written raw inside a quoted value");
    if (b != '\\') {
      out.push_back(body[i]);
      continue;
    }
    // The increment inside the argument is part of the decoding: it moves i from the backslash to
    // the escape letter.
    fuzz::Check(++i < body.size(), "a quoted value ends in a lone backslash");
    const char e = body[i];
    // The two strings run in parallel, the letter at k standing for the byte at k: "n" is at 5 in
    // the first and the line feed at 5 in the second. A new short escape must go into both at the
    // same place.
    static constexpr std::string_view kShort = "\"\\abfnrtv";
    static constexpr std::string_view kMeaning = "\"\\\a\b\f\n\r\t\v";
    if (const std::size_t k = kShort.find(e); k != std::string_view::npos) {
      out.push_back(kMeaning[k]);
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    fuzz::Check(digits != 0, "an unknown escape in a quoted value");
    const auto v = Hex(body, i + 1, digits);
    fuzz::Check(v.has_value(), "an escape without its lower-case hexadecimal digits");
    // Leaves i on the last digit, and the loop's own increment steps past it. With the backslash
    // of \x1b at 0, i is 1 at the letter, 3 here and 4 on the next pass.
    i += digits;
    if (e == 'x') {
      // Holds the writer to one spelling for each byte: \x1b passes, \x09 fails because \t exists,
      // and \x41 fails because "A" needs no escape.
      fuzz::Check(
          (*v < 0x20 || *v == 0x7F) && kMeaning.find(static_cast<char>(*v)) == kMeaning.npos,
          "\\x for a byte that is printable or has a short escape");
      out.push_back(static_cast<char>(*v));
      continue;
    }
    const bool bmp = e == 'u';
    fuzz::Check(bmp ? *v >= 0x80 && *v <= 0xFFFF : *v > 0xFFFF && *v <= 0x10FFFF,
                "\\u or \\U for a character out of its range");
    fuzz::Check(*v < 0xD800 || *v > 0xDFFF, "an escaped surrogate");
    AppendUtf8(out, *v);
  }
  return out;
}

void CheckValue(std::string_view value) {
  std::string out;
  consolelog::AppendValue(out, value);
  fuzz::Show(out);
  fuzz::Check(IsUtf8(out), "a written value is not UTF-8");
  fuzz::Check(out.find('\n') == std::string::npos, "a written value holds a line feed");
  if (IsBare(value)) {
    fuzz::Check(out == value, "a bare value is not written as it is");
    return;
  }
  // The comparison is with the replaced value because malformed bytes cannot be recovered: a lone
  // FF has to come back as U+FFFD.
  fuzz::Check(Unquote(out) == Replaced(value), "a quoted value does not decode to the value");
}

// Returns one part more than there are NUL bytes, empty ones included, so parts[0] exists even for
// empty input. "a", NUL, NUL, "b" gives "a", "" and "b". The parts are views into s and live no
// longer than its bytes.
std::vector<std::string_view> SplitAtNul(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find('\0');
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::size_t LineFeeds(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += c == '\n' ? 1 : 0;
  return n;
}

// Between 1970 and 9999, where the timestamp has its fixed width; the zone is UTC.
void CheckTimestamp(std::time_t t, const std::string& stamp) {
  std::tm utc{};
  fuzz::Check(gmtime_r(&t, &utc) != nullptr, "a time without a calendar date");
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char want[40];
  // The indexes work because tm_wday counts from Sunday as 0 and tm_mon from January as 0; tm_year
  // counts from 1900. The result, such as "Thu, 01 Jan 1970 00:00:00 +0000", has 31 characters.
  std::snprintf(want, sizeof want, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  fuzz::Check(stamp.size() == 31 && stamp == want, "the timestamp is not the time");
}

// Needs at least six bytes of input, which the entry point ensures.
void CheckLine(std::string_view input) {
  const auto level = static_cast<consolelog::Level>(static_cast<unsigned char>(input[0]) % 8);
  std::int64_t seconds = 0;
  // Reads five bytes, highest first: 00 00 00 01 00 is 256. They reach 2^40 - 1, beyond the
  // modulus below, so every second of the range can come up.
  for (std::size_t k = 1; k <= 5; ++k)
    seconds = seconds * 256 + static_cast<unsigned char>(input[k]);
  const auto t = static_cast<std::time_t>(seconds % 253402300800);  // up to the end of 9999
  const std::string stamp = consolelog::FormatTimestamp(t);
  CheckTimestamp(t, stamp);

  const std::vector<std::string_view> parts = SplitAtNul(input.substr(6));
  const std::string_view message = parts[0];
  std::vector<consolelog::Field> fields;
  // Starts at 1 for the feed that ends the line. Feeds in values are not added, because a value
  // must be written without any: message "a\nb" and a value "c\nd" give 2.
  std::size_t feeds = 1 + LineFeeds(message);
  // Takes parts in pairs and drops a last name that has no value: three parts after the message
  // make one field.
  for (std::size_t k = 1; k + 1 < parts.size(); k += 2) {
    fields.push_back({std::string(parts[k]), std::string(parts[k + 1])});
    feeds += LineFeeds(parts[k]);  // names are written raw; the system's own never hold one
  }
  const std::string line = consolelog::RenderLine(stamp, level, message, fields);
  fuzz::Check(!line.empty() && line.back() == '\n', "a line does not end in a line feed");
  fuzz::Check(LineFeeds(line) == feeds, "a line feed that is neither the end nor the message's");
  fuzz::Check(IsUtf8(line), "a line is not UTF-8");
  fuzz::Check(line.starts_with("\x1b[90m" + stamp + "\x1b[0m "),
              "a line does not begin with the time");
  for (const consolelog::Field& f : fields) {
    std::string value;
    // AppendValue serves as the reference here, its own output being judged by CheckValue. This
    // loop tests what surrounds the value: the name with malformed bytes replaced, the escape
    // sequences, and the different wrapping for the name "error".
    consolelog::AppendValue(value, f.value);
    const std::string wrapped = f.name == "error" ? "\x1b[31m" + value + "\x1b[0m" : value;
    const std::string written = "\x1b[36m" + Replaced(f.name) + "=\x1b[0m" + wrapped;
    fuzz::Check(line.find(written) != std::string::npos, "a field is not written as its value");
  }
}

}  // namespace

// Called once by libFuzzer before the first input. Fixing the zone lets CheckTimestamp expect
// +0000 whatever the machine's setting, and tzset makes the C library take up the new value.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  CheckValue(input);
  // Six bytes are the level and the time; with exactly six the message is empty and there are no
  // fields.
  if (size >= 6) CheckLine(input);
  return 0;
}
