// One gathering of the process and run-time families from this process's /proc, on one thread
// and on several at once, as the serving loops gather under load. Concurrent gatherings that
// share an open proc file queue in the kernel: the time per gathering then grows with threads.
#include <benchmark/benchmark.h>

#include "collectors/collectors.hpp"
#include "metrics/registry.hpp"

namespace {

metrics::Registry& Standard() {
  static metrics::Registry* registry = [] {
    auto* r = new metrics::Registry;
    collectors::RegisterStandardCollectors(*r);
    return r;
  }();
  return *registry;
}

void BM_GatherStandard(benchmark::State& state) {
  metrics::Registry& registry = Standard();
  for (auto _ : state) {
    metrics::Gathered gathered;
    benchmark::DoNotOptimize(registry.Gather(gathered));
  }
}
BENCHMARK(BM_GatherStandard)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
