#include "exposition/text_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "exposition/number.hpp"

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

}  // namespace

errors::Status TextEncoder::WriteFamily(const metrics::MetricFamily& family, ByteSink& sink) {
  sink_ = &sink;
  used_ = 0;
  status_ = {};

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
      default:
        AppendSample(family.name, "", metric, "", 0, metric.value);
        break;
    }
  }
  FlushBuffer();
  sink_ = nullptr;
  return status_;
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
  Append(suffix);
  if (!metric.labels.empty() || !extra_label.empty()) {
    char sep = '{';
    for (const metrics::LabelPair& label : metric.labels) {
      Append({&sep, 1});
      Append(label.name);
      Append("=\"");
      AppendEscaped(label.value, true);
      Append("\"");
      sep = ',';
    }
    if (!extra_label.empty()) {
      Append({&sep, 1});
      Append(extra_label);
      Append("=\"");
      AppendNumber(extra_value);
      Append("\"");
    }
    Append("}");
  }
  Append(" ");
  AppendNumber(value);
  Append("\n");
}

void TextEncoder::AppendNumber(double value) {
  NumberBuffer num;
  Append(FormatNumber(value, num));
}

void TextEncoder::AppendEscaped(std::string_view text, bool escape_quote) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    if (text[i] == '\\') {
      replacement = "\\\\";
    } else if (text[i] == '\n') {
      replacement = "\\n";
    } else if (text[i] == '"' && escape_quote) {
      replacement = "\\\"";
    } else {
      continue;
    }
    Append(text.substr(start, i - start));
    Append(replacement);
    start = i + 1;
  }
  Append(text.substr(start));
}

void TextEncoder::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (used_ == buf_.size()) FlushBuffer();
    const std::size_t n = std::min(bytes.size(), buf_.size() - used_);
    std::memcpy(buf_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
  }
}

// After a failed write the rest of the family is dropped unwritten.
void TextEncoder::FlushBuffer() {
  if (used_ > 0 && status_) status_ = sink_->Write({buf_.data(), used_});
  used_ = 0;
}

}  // namespace exposition
