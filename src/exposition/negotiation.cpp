#include "negotiation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "text/list.hpp"
#include "text/trim.hpp"

namespace exposition {
namespace {

constexpr std::string_view kProtoType = "application";
constexpr std::string_view kProtoSubtype = "vnd.google.protobuf";
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";
constexpr std::string_view kTextVersion = "0.0.4";

// Calls f(key, raw value) for each ";"-separated "key=value" part; parts without "=" are skipped.
template <class F>
void ForEachParam(std::string_view params, F&& f) {
  text::ForEachElement(params, ';', [&](std::string_view part) {
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos)
      f(text::Trim(part.substr(0, eq), text::kSpace), part.substr(eq + 1));
  });
}

// One element of an Accept header, as views into the header value.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  float quality = 1;
  std::string_view params;  // everything after the first ";", split only when looked at

  // A repeated parameter counts with its last value.
  std::optional<std::string_view> Param(std::string_view key) const {
    std::optional<std::string_view> found;
    ForEachParam(params, [&](std::string_view k, std::string_view value) {
      if (k == key && k != "q") found = text::Trim(value, text::kSpace);
    });
    return found;
  }
};

// A quality that does not read as a number whole counts as 0.
float ParseQuality(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  float q = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return q;
}

// Type and subtype of the media range before the first ";"; false for a malformed one.
bool ParseRange(std::string_view range, MediaRange& out) {
  const std::size_t slash = range.find('/');
  if (slash == std::string_view::npos) {
    out.type = text::Trim(range, text::kSpace);
    if (out.type != "*") return false;
    out.subtype = "*";
    return true;
  }
  if (range.find('/', slash + 1) != std::string_view::npos) return false;
  out.type = text::Trim(range.substr(0, slash), text::kSpace);
  out.subtype = text::Trim(range.substr(slash + 1), text::kSpace);
  return true;
}

std::optional<MediaRange> ParseElement(std::string_view element) {
  element = text::Trim(element, text::kSpace);
  const std::size_t semicolon = element.find(';');
  MediaRange range;
  if (!ParseRange(element.substr(0, semicolon), range)) return std::nullopt;
  if (semicolon == std::string_view::npos) return range;
  range.params = element.substr(semicolon + 1);
  ForEachParam(range.params, [&](std::string_view key, std::string_view value) {
    if (key == "q") range.quality = ParseQuality(value);
  });
  return range;
}

std::optional<Format> Match(const MediaRange& range) {
  if (range.type == kProtoType && range.subtype == kProtoSubtype &&
      range.Param("proto") == kProtoMessage) {
    const auto encoding = range.Param("encoding");
    if (encoding == "delimited") return Format::ProtoDelimited;
    if (encoding == "text") return Format::ProtoText;
    if (encoding == "compact-text") return Format::ProtoCompactText;
  }
  if (range.type == "text" && range.subtype == "plain") {
    const auto version = range.Param("version");
    if (!version || *version == kTextVersion || version->empty()) return Format::Text;
  }
  return std::nullopt;
}

}  // namespace

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::ProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::ProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::ProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
    case Format::Text:
      break;
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

// The elements are tried in the order of the preference rule applied by moving each one forward
// while it goes before its neighbour: a higher quality, or a concrete type or subtype against a
// "*". That rule is no ordering, and such an insertion sort is quadratic in the element count,
// which a header of up to a megabyte makes minutes of work. The first match it leads to is
// found in one pass instead: only elements without a "*" can match, and each of them goes
// before every element with one, so those never hold a candidate back; among themselves they
// end up stably ordered by quality, except that nothing passes an element whose quality is NaN
// (no comparison with NaN holds), so such an element is a wall that ends the search for the
// best match before it.
Format NegotiateFormat(std::string_view accept) {
  if (text::Trim(accept, text::kSpace).empty()) return Format::Text;
  std::optional<Format> best;
  float best_quality = 0;
  bool decided = false;
  text::ForEachElement(accept, ',', [&](std::string_view element) {
    if (decided) return;
    const auto range = ParseElement(element);
    if (!range || range->type == "*" || range->subtype == "*") return;
    const auto format = Match(*range);
    if (std::isnan(range->quality)) {
      if (!best) best = format;
      decided = best.has_value();
      return;
    }
    if (format && (!best || range->quality > best_quality)) {
      best = format;
      best_quality = range->quality;
    }
  });
  return best.value_or(Format::Text);
}

bool AcceptsGzip(std::string_view accept_encoding) {
  bool gzip = false;
  text::ForEachElement(accept_encoding, ',', [&](std::string_view element) {
    element = text::Trim(element, text::kWhiteSpace);
    if (element == "gzip" || element.starts_with("gzip;")) gzip = true;
  });
  return gzip;
}

Choice Negotiator::Choose(std::string_view accept, std::string_view accept_encoding) {
  if (known_ && accept == accept_ && accept_encoding == accept_encoding_) return choice_;
  const Choice choice{NegotiateFormat(accept), AcceptsGzip(accept_encoding)};
  known_ = accept.size() <= kMaxRemembered && accept_encoding.size() <= kMaxRemembered;
  if (known_) {
    accept_.assign(accept);
    accept_encoding_.assign(accept_encoding);
    choice_ = choice;
  }
  return choice;
}

}  // namespace exposition
