// What gathering hands out: metric families with their samples, as the encoders render them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace metrics {

// No collector of this program makes a summary or a histogram; their forms stay because the
// exposition formats define them and the encoders' differential tests exercise them.
enum class MetricType { Counter, Gauge, Summary, Untyped, Histogram };

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

struct Bucket {
  double upper_bound = 0;
  std::uint64_t cumulative_count = 0;
};

// One sample. Counter, gauge and untyped samples use value; summaries and histograms use the
// count, the sum and their quantiles or buckets.
struct Metric {
  std::vector<LabelPair> labels;  // ordered by label name
  double value = 0;
  std::uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles;
  std::vector<Bucket> buckets;
  // The number of the fixed label set the labels were taken from, so that the next gathering
  // knows them without comparing; 0 when they came from none. Nothing is written of it.
  std::uint64_t labels_number = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Untyped;
  std::vector<Metric> metrics;
  // Names what is fixed between gatherings: name, help, type, and the samples' labels in order.
  // Gathering gives a family a new number whenever one of those changes and keeps it otherwise,
  // so a writer may keep what it made of a family for as long as the number stays; numbers are
  // never reused within a process. 0 says nothing: such a family is written afresh.
  std::uint64_t shape = 0;
};

}  // namespace metrics
