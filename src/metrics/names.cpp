/*
 * Tests names byte by byte against fixed ASCII ranges, so the verdict does not depend on the
 * locale, and renders labels for error texts. LabelsText ties the two halves together: the name
 * check tells it whether a name can stand bare or has to go through Quote. The functions keep no
 * state between calls.
 */
#include "names.hpp"

#include <cstddef>

#include "text/digits.hpp"
#include "text/utf8.hpp"

namespace metrics::detail {
namespace {

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = IsLetter(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = IsLetter(c) || c == '_' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

// Steps by decoded sequence: one longer than a byte is copied whole, while a single byte goes
// through the switch. A decoded length of 0 still advances by one byte, so the loop ends on any
// input. The three characters a"b come out as "a\"b".
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const std::size_t n = text::DecodeUtf8(text, i).length;
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (n == 0 || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          text::AppendHex(out.append("\\x"), static_cast<unsigned char>(c), 2);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// A name that fails the label check is quoted like a value, so a and b-c with values 1 and 2 give
// {a="1","b-c"="2"}.
std::string LabelsText(std::span<const LabelPair> labels) {
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& name = labels[i].name;
    out.append(IsValidLabelName(name) ? name : Quote(name))
        .append("=")
        .append(Quote(labels[i].value));
  }
  out += '}';
  return out;
}

const char* TypeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Untyped:
      return "untyped";
    case MetricType::Histogram:
      return "histogram";
  }
  // Reached only by a value that is none of the enumerators.
  return "untyped";
}

}  // namespace metrics::detail
