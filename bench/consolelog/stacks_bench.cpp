// What a failing handler's dump costs: a throw and catch where nothing records it (every throw
// of the program outside a handler), one under ThrowSites (a handler's), and a whole dump of a
// process with N other threads, each asleep as the serving loops are between connections. The
// dump's time is how long the failing loop stops; each other thread stops only for the walk of
// its own stack inside it.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "consolelog/output.hpp"

namespace {

[[gnu::noinline]] void Throw() {
  throw std::runtime_error("thrown");
}

void BM_ThrowAndCatch(benchmark::State& state) {
  for (auto _ : state) {
    try {
      Throw();
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_ThrowAndCatch);

void BM_ThrowAndCatchUnderThrowSites(benchmark::State& state) {
  const consolelog::ThrowSites throw_sites;
  for (auto _ : state) {
    try {
      Throw();
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}
BENCHMARK(BM_ThrowAndCatchUnderThrowSites);

class Sleepers {
 public:
  explicit Sleepers(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return done_; });
      });
    }
  }
  ~Sleepers() {
    {
      const std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

void BM_AllStacks(benchmark::State& state) {
  const Sleepers others(static_cast<int>(state.range(0)));
  const consolelog::ThrowSites throw_sites;
  for (auto _ : state) {
    try {
      Throw();
    } catch (...) {
      benchmark::DoNotOptimize(consolelog::AllStacks(4096));
    }
  }
}
BENCHMARK(BM_AllStacks)->Arg(0)->Arg(4)->Arg(16)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
