#include "path.hpp"

#include <algorithm>
#include <optional>

#include "text/digits.hpp"

namespace httpserver {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes from 0x80 up match no range or case, whether char is signed or not, so they are escaped,
// as are "%" and "?".
bool ShouldEscapeInPath(char c) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

// Decodes %XX; in a query "+" stands for a blank.
std::optional<std::string> Unescape(std::string_view raw, bool query) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%') {
      // Both digits must lie inside the input: in "ab%4" the "%" is at 2 and the size is 4, so
      // decoding fails. "%41" passes and yields 4 * 16 + 1 = 65, "A".
      if (i + 2 >= raw.size()) return std::nullopt;
      const int hi = HexValue(raw[i + 1]);
      const int lo = HexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The length of a leading "scheme:" without the colon, or 0 when there is none.
std::size_t SchemeLength(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    // A colon in first place also returns 0, so an empty scheme counts as none.
    if (target[i] == ':') return i;
    if (!IsSchemeChar(target[i], i == 0)) return 0;
  }
  return 0;
}

}  // namespace

errors::Result<std::string> UnescapePath(std::string_view raw) {
  auto decoded = Unescape(raw, false);
  if (!decoded) return errors::Fail("invalid URL escape");
  return std::move(*decoded);
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (!ShouldEscapeInPath(c)) {
      out.push_back(c);
      continue;
    }
    text::AppendHex(out.append("%"), static_cast<unsigned char>(c), 2, text::HexCase::Upper);
  }
  return out;
}

errors::Result<RoutePath> ChoosePath(std::string_view method, std::string_view target) {
  if (target == "*") return RoutePath{"*", {}};
  if (method == "CONNECT" && !target.starts_with('/')) return RoutePath{"", {}};

  std::string_view raw = target;
  std::string_view query;
  if (const auto q = raw.find('?'); q != std::string_view::npos) {
    query = raw.substr(q + 1);
    raw = raw.substr(0, q);
  }
  if (!raw.starts_with('/')) {
    const std::size_t scheme = SchemeLength(raw);
    if (scheme == 0) return errors::Fail("invalid URI for request");
    raw.remove_prefix(scheme + 1);
    if (!raw.starts_with("//")) return RoutePath{"", query};  // opaque: no path
    raw.remove_prefix(2);
    const auto slash = raw.find('/');
    raw = slash == std::string_view::npos ? std::string_view{} : raw.substr(slash);
  }

  // A path with nothing to decode and nothing to encode is its own canonical form.
  if (std::none_of(raw.begin(), raw.end(), ShouldEscapeInPath)) {
    return RoutePath{std::string(raw), query};
  }
  auto decoded = UnescapePath(raw);
  if (!decoded) return std::unexpected(decoded.error());
  if (EscapePath(*decoded) != raw) return RoutePath{std::string(raw), query};
  return RoutePath{std::move(*decoded), query};
}

bool HasQueryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto decoded_key = Unescape(key, true);
    // The value is decoded only to check its escapes. A bad pair does not end the search: in
    // "a=%zz&a" the second "a" still matches.
    if (!decoded_key || !Unescape(value, true)) continue;
    if (*decoded_key == name) return true;
  }
  return false;
}

}  // namespace httpserver
