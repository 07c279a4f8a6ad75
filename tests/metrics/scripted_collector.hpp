// A collector that reports whatever samples a test gives it, descriptors included.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "metrics/collector.hpp"

namespace metrics_test {

struct Sample {
  std::size_t desc;  // index into the collector's descriptors
  metrics::MetricType type = metrics::MetricType::Gauge;
  std::vector<metrics::LabelPair> labels;
  double value = 0;
};

class ScriptedCollector : public metrics::Collector {
 public:
  std::size_t AddDesc(std::string name, std::string help = "help",
                      std::vector<std::string> labels = {}) {
    descs_.emplace_back(std::move(name), std::move(help), std::move(labels));
    return descs_.size() - 1;
  }
  const metrics::Desc& DescAt(std::size_t i) const { return descs_[i]; }

  std::vector<Sample> samples;
  // Off: registers as a collector without descriptors, so that only gathering checks it.
  bool describe = true;

  void Describe(std::vector<const metrics::Desc*>& out) const override {
    if (!describe) return;
    for (const metrics::Desc& d : descs_) out.push_back(&d);
  }
  void Collect(metrics::SampleSink& sink) const override {
    for (const Sample& s : samples) {
      if (s.type == metrics::MetricType::Summary) {
        const metrics::Quantile q[] = {{0.5, s.value}, {1, s.value * 2}};
        sink.AddSummary(descs_[s.desc], s.labels, 3, s.value * 3, q);
      } else {
        sink.Add(descs_[s.desc], s.type, s.labels, s.value);
      }
    }
  }

 private:
  std::deque<metrics::Desc> descs_;  // stable addresses
};

}  // namespace metrics_test
