// Gathering the registry as a scrape sees it: both meters published, plus collectors shaped like
// the process, run-time and handler families. Allocations are counted by replacing the global
// operator new; a warm Gathered should need none.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "exporter/exporter.hpp"
#include "metrics/registry.hpp"
#include "metrics/vec.hpp"
#include "support/counting_alloc.hpp"

namespace {

// Single-sample families with fixed values, like the process collector reports.
class FixedCollector : public metrics::Collector {
 public:
  // Names follow the index, so ("process", 7) gives process_statistic_number_0 up to
  // process_statistic_number_6. The descriptors are built once here, so a gathering has no strings
  // to format in this collector.
  FixedCollector(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      descs_.emplace_back(prefix + "_statistic_number_" + std::to_string(i),
                          "A statistic of the process, long enough to need the heap.",
                          std::vector<std::string>{});
    }
  }
  // Hands out pointers into descs_. The vector is filled in the constructor and never changed
  // after it, so the pointers hold for as long as the collector lives.
  void Describe(std::vector<const metrics::Desc*>& out) const override {
    for (const auto& d : descs_) out.push_back(&d);
  }
  void Collect(metrics::SampleSink& sink) const override {
    // Starts again at 1 on each call, so repeated gatherings report the same values: seven
    // descriptors get 1 to 7.
    double v = 1;
    for (const auto& d : descs_) sink.Add(d, metrics::MetricType::Gauge, {}, v++);
  }

 private:
  std::vector<metrics::Desc> descs_;
};

// A summary with five quantiles and an info gauge with a long label value.
class RuntimeLikeCollector : public metrics::Collector {
 public:
  void Describe(std::vector<const metrics::Desc*>& out) const override {
    out.push_back(&pause_);
    out.push_back(&info_);
  }
  void Collect(metrics::SampleSink& sink) const override {
    const metrics::Quantile q[] = {{0, 1e-5}, {0.25, 2e-5}, {0.5, 3e-5}, {0.75, 4e-5}, {1, 5e-5}};
    sink.AddSummary(pause_, {}, 12, 3.5e-4, q);
    sink.Add(info_, metrics::MetricType::Gauge, info_labels_, 1);
  }

 private:
  metrics::Desc pause_{"runtime_pause_seconds", "Pause durations.", {}};
  metrics::Desc info_{"runtime_info", "Compiler and standard library.", {"version"}};
  // The value has 29 characters, more than libstdc++ keeps inside a string object, so copying it
  // costs a heap allocation that the counter would show. Kept as a member so that Collect passes
  // ready labels.
  std::vector<metrics::LabelPair> info_labels_{{"version", "gcc 12.2.0 libstdc++ 20220819"}};
};

// Member order matters: meters is made from registry, so registry must be declared first, and it
// is then also destroyed after meters.
struct Scene {
  metrics::Registry registry;
  exporter::Exporter meters = exporter::New(registry);
  std::shared_ptr<metrics::CounterVec> requests = metrics::CounterVec::New(
      {"", "", "handler_requests_total", "Total number of scrapes."}, {"code"});
  std::shared_ptr<metrics::GaugeVec> in_flight =
      metrics::GaugeVec::New({"", "", "handler_requests_in_flight", "Current scrapes."}, {});

  Scene() {
    registry.MustRegister(std::make_shared<FixedCollector>("process", 7));
    registry.MustRegister(std::make_shared<FixedCollector>("runtime_memory", 18));
    registry.MustRegister(std::make_shared<RuntimeLikeCollector>());
    registry.MustRegister(requests);
    registry.MustRegister(in_flight);
    // The children are created up front, so the measured loops find the three codes already in
    // place.
    for (const char* code : {"200", "500", "503"}) requests->WithLabelValues({code});
    in_flight->WithLabelValues({}).Set(1);
    scraper::Measurements m;
    m.VoltageAN = 230.2f;
    m.Frequency = 50;
    // The same figures go out under two device labels. This also creates the children of "device0"
    // that BM_SetMeasurements later stores into.
    meters.SetMeasurements(m, "device0");
    meters.SetMeasurements(m, "device1");
  }
};

// Adds up the entries in each family's metrics; Report uses the sum as the divisor for the time
// per sample.
std::size_t SampleCount(const metrics::Gathered& g) {
  std::size_t n = 0;
  for (const auto& f : g.Families()) n += f.metrics.size();
  return n;
}

// `allocs` is the total over the whole loop and is averaged here, while `samples` is the size of
// one gathering.
void Report(benchmark::State& state, std::uint64_t allocs, std::size_t samples) {
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["allocs/gather"] = static_cast<double>(allocs) / iterations;
  state.counters["samples"] = static_cast<double>(samples);
  // kIsRate divides the samples handled by the elapsed time and kInvert turns that into time per
  // sample. With 1000 iterations of 50 samples in 1 ms, 50,000 / 0.001 s is 5e7 a second, inverted
  // 2e-8 s, or 20 ns.
  state.counters["ns/sample"] =
      benchmark::Counter(iterations * static_cast<double>(samples),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GatherWarm(benchmark::State& state) {
  Scene scene;
  metrics::Gathered gathered;
  // Unmeasured rounds let `gathered` reach its working size before the count starts.
  for (int i = 0; i < 3; ++i) (void)scene.registry.Gather(gathered);
  // The counter covers the whole process, so it is read after the scene and the warm-up; their
  // allocations would otherwise be charged to the loop.
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    auto status = scene.registry.Gather(gathered);
    benchmark::DoNotOptimize(status);
  }
  Report(state, bench::Allocations() - before, SampleCount(gathered));
}
BENCHMARK(BM_GatherWarm);

// For comparison: a new result object per gathering, as a handler without a pool would do.
void BM_GatherCold(benchmark::State& state) {
  Scene scene;
  std::size_t samples = 0;
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    metrics::Gathered gathered;
    auto status = scene.registry.Gather(gathered);
    benchmark::DoNotOptimize(status);
    // Taken inside the loop because `gathered` is gone after each round; the small cost of
    // counting is therefore part of the measured time.
    samples = SampleCount(gathered);
  }
  Report(state, bench::Allocations() - before, samples);
}
BENCHMARK(BM_GatherCold);

// One meter's publication: sixteen lookups of existing children and sixteen stores.
void BM_SetMeasurements(benchmark::State& state) {
  Scene scene;
  scraper::Measurements m;
  const std::uint64_t before = bench::Allocations();
  for (auto _ : state) {
    // Changes the input between calls, so that the loop does not publish one constant set of
    // figures.
    m.Frequency += 0.01f;
    scene.meters.SetMeasurements(m, "device0");
  }
  state.counters["allocs/call"] =
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SetMeasurements);

}  // namespace

BENCHMARK_MAIN();
