// The one seam of the registry: a collector describes itself and reports its samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "metrics/desc.hpp"
#include "metrics/fixed_labels.hpp"
#include "metrics/model.hpp"

namespace metrics {

// Receives the samples of one gathering. Labels are complete label pairs ordered by name.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void Add(const Desc& desc, MetricType type, std::span<const LabelPair> labels,
                   double value) = 0;
  // As Add, for labels that stay as they are under their number; a sink that does not tell
  // them by it takes their pairs as Add does.
  virtual void AddFixed(const Desc& desc, MetricType type, const FixedLabels& labels,
                        double value) {
    Add(desc, type, labels.Pairs(), value);
  }
  virtual void AddSummary(const Desc& desc, std::span<const LabelPair> labels, std::uint64_t count,
                          double sum, std::span<const Quantile> quantiles) = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Appends every descriptor this collector can report; the set never changes.
  virtual void Describe(std::vector<const Desc*>& out) const = 0;
  // Reports the current samples. Runs concurrently with other gatherings and with setters.
  virtual void Collect(SampleSink& sink) const = 0;
};

}  // namespace metrics
