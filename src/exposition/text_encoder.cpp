/*
 * Writes one metric family as text lines: a HELP and a TYPE line, then the samples. Summaries,
 * histograms and families of no known shape go straight through the buffer. The others are
 * recorded once by MakeLayout, and later only their values are formatted in. Both paths share
 * AppendHeader and AppendSample, and the AppendValue overload for the output decides whether a
 * value is formatted or just marked, so the two give the same text.
 */
#include "text_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "number.hpp"

namespace exposition {
namespace {

// Kinds out of range leave the switch and are named untyped, as WriteFamily also writes them with
// one plain value.
std::string_view TypeName(metrics::MetricType type) {
  switch (type) {
    case metrics::MetricType::Counter:
      return "counter";
    case metrics::MetricType::Gauge:
      return "gauge";
    case metrics::MetricType::Summary:
      return "summary";
    case metrics::MetricType::Histogram:
      return "histogram";
    case metrics::MetricType::Untyped:
      break;
  }
  return "untyped";
}

bool IsSpecial(char c, bool escape_quote) {
  return c == '\\' || c == '\n' || (c == '"' && escape_quote);
}

// Whether any byte of word equals c (the classic zero-byte test on word ^ c...c).
constexpr std::uint64_t HasByte(std::uint64_t word, char c) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  // A byte equal to c becomes zero in x. Subtracting one from it borrows and sets its high bit,
  // while ~x rules out bytes whose high bit was set already. A borrow can also flag the byte above
  // a match, but never without a match below, so the answer for the whole word holds.
  const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & kHighs;
}

// The first byte that needs escaping, scanning eight bytes at a time: most texts have none.
std::size_t FindSpecial(std::string_view text, bool escape_quote) {
  std::size_t i = 0;
  // A text of 20 bytes is tested as words at 0 and 8, then byte by byte from 16.
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // Copied rather than read through a cast pointer, as the text may start at any address.
    std::memcpy(&word, text.data() + i, sizeof word);
    if (HasByte(word, '\\') | HasByte(word, '\n') | (escape_quote ? HasByte(word, '"') : 0)) {
      // i stays at the start of the word, and the loop below finds the exact byte, so the host's
      // byte order does not matter.
      break;
    }
  }
  for (; i < text.size(); ++i) {
    if (IsSpecial(text[i], escape_quote)) return i;
  }
  return std::string_view::npos;
}

template <class Out>
void AppendNumber(Out& out, double value) {
  // Formats directly into the buffer's reserved room, then commits the length that came out.
  out.Commit(FormatNumberTo(value, out.Reserve(kMaxNumberLength)));
}

// A sample's own value: formatted, or marked where a layout is being made.
void AppendValue(FamilyBuffer& out, double value) {
  AppendNumber(out, value);
}
// The value is dropped and the mark has length 0: a number's text varies in length, so the layout
// holds no bytes for it.
void AppendValue(LayoutRecorder& out, double) {
  MarkValue(out, 0);
}

template <class Out>
void AppendEscaped(Out& out, std::string_view text, bool escape_quote) {
  // Each turn writes the text before a special byte, then its escape, and drops both from the
  // front. When the last byte is special, an empty rest is left, which ends the loop.
  for (;;) {
    const std::size_t at = FindSpecial(text, escape_quote);
    if (at == std::string_view::npos) [[likely]] {
      return out.Append(text);
    }
    out.Append(text.substr(0, at));
    out.Append(text[at] == '\\' ? "\\\\" : text[at] == '\n' ? "\\n" : "\\\"");
    text.remove_prefix(at + 1);
  }
}

template <class Out>
void AppendHeader(Out& out, const metrics::MetricFamily& family) {
  out.Append("# HELP ");
  out.Append(family.name);
  out.Append(" ");
  // Quotes stay as they are in help text, which is not quoted; label values are, so AppendSample
  // escapes them there.
  AppendEscaped(out, family.help, false);
  out.Append("\n# TYPE ");
  out.Append(family.name);
  out.Append(" ");
  out.Append(TypeName(family.type));
  out.Append("\n");
}

// name{labels[,extra_label="extra_value"]} value
template <class Out>
void AppendSample(Out& out, std::string_view name, std::string_view suffix,
                  const metrics::Metric& metric, std::string_view extra_label, double extra_value,
                  double value) {
  out.Append(name);
  if (!suffix.empty()) out.Append(suffix);
  // Without labels there are no braces at all. An empty extra_label means none, and extra_value is
  // then ignored.
  if (!metric.labels.empty() || !extra_label.empty()) {
    // The first label is preceded by the brace and later ones by a comma, so the extra label comes
    // out right with or without others before it: x_bucket{code="200",le="0.5"} 3.
    char sep = '{';
    for (const metrics::LabelPair& label : metric.labels) {
      out.Put(sep);
      out.Append(label.name);
      out.Append("=\"");
      AppendEscaped(out, label.value, true);
      out.Put('"');
      sep = ',';
    }
    if (!extra_label.empty()) {
      out.Put(sep);
      out.Append(extra_label);
      out.Append("=\"");
      // Not AppendValue: this number belongs to the label and must not be marked as the sample's
      // value.
      AppendNumber(out, extra_value);
      out.Put('"');
    }
    out.Put('}');
  }
  out.Put(' ');
  AppendValue(out, value);
  out.Put('\n');
}

void AppendSummary(FamilyBuffer& out, std::string_view name, const metrics::Metric& metric) {
  for (const metrics::Quantile& q : metric.quantiles) {
    AppendSample(out, name, "", metric, "quantile", q.quantile, q.value);
  }
  AppendSample(out, name, "_sum", metric, "", 0, metric.sample_sum);
  // Counts go through the same number format as other values, so 1234567 is written as
  // 1.234567e+06.
  AppendSample(out, name, "_count", metric, "", 0, static_cast<double>(metric.sample_count));
}

void AppendHistogram(FamilyBuffer& out, std::string_view name, const metrics::Metric& metric) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const metrics::Bucket& b : metric.buckets) {
    AppendSample(out, name, "_bucket", metric, "le", b.upper_bound,
                 static_cast<double>(b.cumulative_count));
  }
  const bool has_inf = std::any_of(metric.buckets.begin(), metric.buckets.end(),
                                   [](const metrics::Bucket& b) { return b.upper_bound == kInf; });
  // A histogram always ends up with a +Inf bucket, added from the sample count when the family has
  // none. Buckets 0.1 with 2 and 1 with 5 and a count of 7 gain le="+Inf" 7.
  if (!has_inf) {
    AppendSample(out, name, "_bucket", metric, "le", kInf,
                 static_cast<double>(metric.sample_count));
  }
  AppendSample(out, name, "_sum", metric, "", 0, metric.sample_sum);
  AppendSample(out, name, "_count", metric, "", 0, static_cast<double>(metric.sample_count));
}

// Everything of a one-value family but its values.
bool MakeLayout(Layout& layout, const metrics::MetricFamily& family) {
  LayoutRecorder out(layout);
  AppendHeader(out, family);
  for (const metrics::Metric& metric : family.metrics) {
    // metric.value only fills the parameter here; the recorder's overload of AppendValue ignores
    // it.
    AppendSample(out, family.name, "", metric, "", 0, metric.value);
  }
  out.Finish();
  return true;
}

}  // namespace

errors::Status TextEncoder::WriteFamily(const metrics::MetricFamily& family, ByteSink& sink,
                                        std::size_t place) {
  const bool summary = family.type == metrics::MetricType::Summary;
  const bool histogram = family.type == metrics::MetricType::Histogram;
  // Summaries and histograms are kept off this path because they write several values per metric,
  // while MakeLayout records one.
  if (family.shape != 0 && !summary && !histogram) {
    Layout* layout = layouts_.For(place, family, [&](Layout& l) { return MakeLayout(l, family); });
    static_assert(kMaxNumberLength == WrittenValue::kMaxLength);
    return WriteWithValues(*layout, family, sink, FormatNumberTo);
  }
  // A family of no known shape is written once, straight.
  out_.Start(sink);
  AppendHeader(out_, family);
  for (const metrics::Metric& metric : family.metrics) {
    if (summary) {
      AppendSummary(out_, family.name, metric);
    } else if (histogram) {
      AppendHistogram(out_, family.name, metric);
    } else {
      AppendSample(out_, family.name, "", metric, "", 0, metric.value);
    }
  }
  return out_.Finish();
}

}  // namespace exposition
