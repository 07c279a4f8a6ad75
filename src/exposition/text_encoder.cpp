/*
 * Turns one metric family into exposition lines: a HELP and a TYPE line, then the sample lines of
 * each metric. WriteFamily picks by family type how a metric is spelled out, and each path ends in
 * AppendSample, which writes a single line. All bytes pass through out_, which is started with the
 * sink before the first of them and finished after the last, so the append helpers work only in
 * between and return no status themselves.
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
  const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  // A byte equal to c is zero in x; subtracting one borrows into its high bit, and ~x rejects
  // bytes whose high bit was set already. A borrow can mark a higher byte falsely, but only above
  // a real match, so the answer for the word as a whole is exact while the position is not.
  return (x - kOnes) & ~x & kHighs;
}

// The first byte that needs escaping, scanning eight bytes at a time: most texts have none.
std::size_t FindSpecial(std::string_view text, bool escape_quote) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // memcpy because the text may start at any address; byte order does not matter, since only
    // presence is tested.
    std::memcpy(&word, text.data() + i, sizeof word);
    if (HasByte(word, '\\') | HasByte(word, '\n') | (escape_quote ? HasByte(word, '"') : 0)) {
      break;
    }
  }
  // Finds the exact position inside the word that stopped the loop above, or checks the last
  // bytes, up to seven, that fill no word.
  for (; i < text.size(); ++i) {
    if (IsSpecial(text[i], escape_quote)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

errors::Status TextEncoder::WriteFamily(const metrics::MetricFamily& family, ByteSink& sink) {
  out_.Start(sink);

  Append("# HELP ");
  Append(family.name);
  Append(" ");
  AppendEscaped(family.help, false);
  Append("\n# TYPE ");
  Append(family.name);
  Append(" ");
  Append(TypeName(family.type));
  Append("\n");
  for (const metrics::Metric& metric : family.metrics) {
    switch (family.type) {
      case metrics::MetricType::Summary:
        AppendSummary(family.name, metric);
        break;
      case metrics::MetricType::Histogram:
        AppendHistogram(family.name, metric);
        break;
      // Counters, gauges and untyped metrics are one plain sample each.
      default:
        AppendSample(family.name, "", metric, "", 0, metric.value);
        break;
    }
  }
  return out_.Finish();
}

void TextEncoder::AppendSummary(std::string_view name, const metrics::Metric& metric) {
  for (const metrics::Quantile& q : metric.quantiles) {
    AppendSample(name, "", metric, "quantile", q.quantile, q.value);
  }
  AppendSample(name, "_sum", metric, "", 0, metric.sample_sum);
  AppendSample(name, "_count", metric, "", 0, static_cast<double>(metric.sample_count));
}

void TextEncoder::AppendHistogram(std::string_view name, const metrics::Metric& metric) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const metrics::Bucket& b : metric.buckets) {
    AppendSample(name, "_bucket", metric, "le", b.upper_bound,
                 static_cast<double>(b.cumulative_count));
  }
  // The format wants an infinite bucket that equals the count. With buckets 1 (3 samples) and 5 (7
  // samples) and a sample_count of 9, a further bucket of 9 is added; a family that brings its own
  // is not given a second.
  const bool has_inf = std::any_of(metric.buckets.begin(), metric.buckets.end(),
                                   [](const metrics::Bucket& b) { return b.upper_bound == kInf; });
  if (!has_inf) {
    AppendSample(name, "_bucket", metric, "le", kInf, static_cast<double>(metric.sample_count));
  }
  AppendSample(name, "_sum", metric, "", 0, metric.sample_sum);
  AppendSample(name, "_count", metric, "", 0, static_cast<double>(metric.sample_count));
}

// name{labels[,extra_label="extra_value"]} value
void TextEncoder::AppendSample(std::string_view name, std::string_view suffix,
                               const metrics::Metric& metric, std::string_view extra_label,
                               double extra_value, double value) {
  Append(name);
  if (!suffix.empty()) Append(suffix);
  if (!metric.labels.empty() || !extra_label.empty()) {
    // The first pair opens the brace and later ones follow a comma, so the extra label needs no
    // case of its own when the metric has no labels.
    char sep = '{';
    for (const metrics::LabelPair& label : metric.labels) {
      Put(sep);
      Append(label.name);
      Append("=\"");
      AppendEscaped(label.value, true);
      Put('"');
      sep = ',';
    }
    if (!extra_label.empty()) {
      Put(sep);
      Append(extra_label);
      Append("=\"");
      AppendNumber(extra_value);
      Put('"');
    }
    Put('}');
  }
  Put(' ');
  AppendNumber(value);
  Put('\n');
}

void TextEncoder::AppendNumber(double value) {
  // The number is formatted straight into the buffer, so room for the longest one is reserved
  // before its real length is known.
  out_.Commit(FormatNumberTo(value, out_.Reserve(kMaxNumberLength)));
}

void TextEncoder::AppendEscaped(std::string_view text, bool escape_quote) {
  for (;;) {
    const std::size_t at = FindSpecial(text, escape_quote);
    if (at == std::string_view::npos) [[likely]] {
      return Append(text);
    }
    Append(text.substr(0, at));
    // FindSpecial stops at a quote only when escape_quote is set, so the last case needs no check.
    // With it set, a"b goes out as a, then \", then b on the next round.
    Append(text[at] == '\\' ? "\\\\" : text[at] == '\n' ? "\\n" : "\\\"");
    text.remove_prefix(at + 1);
  }
}

}  // namespace exposition
