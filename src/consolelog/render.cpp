/*
 * Builds one coloured console line in a string: timestamp, level label, message, sorted fields and
 * a line feed. RenderLine drives the helpers, which append to that same string in output order,
 * and coloured pieces end with a reset so that no colour runs into what follows. Field values pass
 * through AppendValue, which picks the bare or the quoted form; messages and field names pass
 * through AppendRaw, which only replaces bytes that do not decode.
 */
#include "render.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cwctype>

#include "text/digits.hpp"
#include "text/utf8.hpp"

namespace consolelog {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

void AppendWrapped(std::string& out, std::string_view sgr, std::string_view text) {
  out.append(sgr).append(text).append(kReset);
}

void AppendLevel(std::string& out, Level level) {
  struct Label {
    std::string_view text;
    std::string_view sgr;
    bool bold;
  };
  static constexpr Label kLabels[] = {
      {"TRC", "\x1b[35m", false}, {"DBG", "\x1b[33m", false}, {"INF", "\x1b[32m", false},
      {"WRN", "\x1b[31m", false}, {"ERR", "\x1b[31m", true},  {"FTL", "\x1b[31m", true},
      {"PNC", "\x1b[31m", true},
  };
  if (level == Level::None) {
    AppendWrapped(out, "\x1b[1m", "???");
    return;
  }
  // The level's number is the index, so the table must keep the order of the enumerators; None has
  // no row and must be handled before this.
  const Label& l = kLabels[static_cast<int>(level)];
  // Attributes add up until a reset, so ERR shows bold red where WRN, with the same colour code,
  // shows plain red.
  if (l.bold) out.append("\x1b[1m");
  AppendWrapped(out, l.sgr, l.text);
  if (l.bold) out.append(kReset);
}

// Printable beyond ASCII: letters, marks, numbers, punctuation and symbols; spaces other than
// U+0020 and format characters are not.
bool IsPrintable(char32_t rune) {
  // Created once, on the first call, and kept for good; it makes the answer independent of the
  // process locale. If creation fails, every rune that gets past the tables counts as unprintable
  // and is escaped.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  switch (rune) {
    case 0x00A0:
    case 0x00AD:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default:
      break;
  }
  struct Range {
    char32_t first, last;
  };
  // Separators, format characters and private use, which the C library counts as printable.
  static constexpr Range kHidden[] = {
      {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202E},   {0x2060, 0x206F},
      {0xE000, 0xF8FF}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kHidden) {
    if (rune >= r.first && rune <= r.last) return false;
  }
  if (utf8 == locale_t{}) return false;
  return iswprint_l(static_cast<wint_t>(rune), utf8) != 0;
}

bool IsBare(std::string_view value) {
  // True for an empty value, which therefore prints as nothing after the equals sign. A space
  // (0x20) lies just below the range, so "a b" is quoted.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E && b != '"' && b != '\\';
  });
}

void AppendEscapedByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (b < 0x20 || b == 0x7F) {
    text::AppendHex(out.append("\\x"), b, 2);
  } else {
    out.push_back(static_cast<char>(b));
  }
}

void AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (std::size_t i = 0; i < value.size();) {
    const auto [len, rune] = text::DecodeUtf8(value, i);
    if (len == 0) {
      out.append(kReplacement);
      // Length 0 marks a byte that does not decode. Stepping over just that byte keeps the loop
      // moving and lets decoding resume at the next one.
      ++i;
    } else if (len == 1) {
      AppendEscapedByte(out, static_cast<unsigned char>(value[i]));
      ++i;
    } else {
      if (IsPrintable(rune)) {
        out.append(value.substr(i, len));
      } else if (rune <= 0xFFFF) {
        text::AppendHex(out.append("\\u"), rune, 4);
      } else {
        text::AppendHex(out.append("\\U"), rune, 8);
      }
      i += len;
    }
  }
  out.push_back('"');
}

// Messages are written raw, but bytes that are not UTF-8 still show as U+FFFD.
void AppendRaw(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = text::DecodeUtf8(text, i).length;
    if (len == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
}

void AppendField(std::string& out, const Field& f) {
  out.append("\x1b[36m");
  AppendRaw(out, f.name);
  // The name's colour ends here, so a value shows in the default colour unless the field is named
  // exactly "error".
  out.append("=").append(kReset);
  const bool is_error = f.name == "error";
  if (is_error) out.append("\x1b[31m");
  AppendValue(out, f.value);
  if (is_error) out.append(kReset);
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  if (IsBare(value)) {
    out.append(value);
  } else {
    AppendQuoted(out, value);
  }
}

std::string RenderLine(std::string_view timestamp, Level level, std::string_view message,
                       std::span<const Field> fields) {
  std::string out;
  // Only an estimate, with room for colour codes and short fields; longer ones make the string
  // grow.
  out.reserve(64 + timestamp.size() + message.size() + fields.size() * 48);
  AppendWrapped(out, "\x1b[90m", timestamp);
  out.push_back(' ');
  AppendLevel(out, level);
  if (!message.empty()) {
    out.push_back(' ');
    AppendRaw(out, message);
  }
  // Events carry a field or two: a plain stable insertion keeps "error" first, then by name.
  const auto goes_before = [](const Field* a, const Field* b) {
    const bool ae = a->name == "error", be = b->name == "error";
    if (ae != be) return ae;
    return a->name < b->name;
  };
  // Holds pointers into the caller's span, so sorting neither copies nor reorders the fields
  // themselves.
  std::vector<const Field*> order;
  order.reserve(fields.size());
  for (const Field& f : fields) {
    // Moves left only past fields it strictly precedes, so equal names keep the caller's order.
    // Given b, error, a, the order grows from b to error, b and then error, a, b.
    auto at = order.end();
    while (at != order.begin() && goes_before(&f, *(at - 1))) --at;
    order.insert(at, &f);
  }
  for (const Field* f : order) {
    out.push_back(' ');
    AppendField(out, *f);
  }
  out.push_back('\n');
  return out;
}

}  // namespace consolelog
