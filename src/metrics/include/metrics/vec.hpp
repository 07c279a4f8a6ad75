// Gauge and counter families: one child per tuple of label values, created on first use and
// never removed.
#pragma once

#include <atomic>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "metrics/collector.hpp"

namespace metrics {

struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};

// A double stored and loaded as one atomic 64-bit word.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double delta);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Like Gauge, but only ever grows.
class Counter {
 public:
  void Inc() { Add(1); }
  void Add(double delta);  // delta must not be negative
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

template <class Child>
class MetricVec;

using GaugeVec = MetricVec<Gauge>;
using CounterVec = MetricVec<Counter>;

template <class Child>
class MetricVec : public Collector {
 public:
  // Declares the family; a family failing the name checks is still created and carries the
  // error in its descriptor.
  static std::shared_ptr<MetricVec> New(const Opts& opts, std::vector<std::string> label_names);

  ~MetricVec() override;

  // Label values in declaration order. Fails on a wrong count or a value that is not UTF-8.
  std::expected<Child*, errors::Error> GetMetricWithLabelValues(
      std::span<const std::string_view> values);
  // As above; a failure ends the process abnormally with the error text on standard error.
  Child& WithLabelValues(std::initializer_list<std::string_view> values);

  const Desc& Description() const;

  void Describe(std::vector<const Desc*>& out) const override;
  void Collect(SampleSink& sink) const override;

 private:
  MetricVec();
  struct State;
  std::unique_ptr<State> state_;
};

extern template class MetricVec<Gauge>;
extern template class MetricVec<Counter>;

}  // namespace metrics
