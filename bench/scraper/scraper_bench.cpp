// One poll cycle against a prompt simulated meter. The sixteen fixed waits of 15099 us are the
// floor; "overhead_us" is what the exporter adds on top of them in one cycle. The CPU figures are
// the calling thread's only (the simulated meter runs on a thread of its own): "cpu_us" exact,
// from the thread's CPU clock, and its split by the kernel's tick sampling into "user_us" and
// "sys_us" (coarse: read their means, not single cycles).
//
// Run: scraper_bench --benchmark_enable_random_interleaving=true
// (each repetition is one cycle; interleaving spreads the machine's load over both).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "consolelog/consolelog.hpp"
#include "meter_sim/meter_sim.hpp"
#include "modbuslink/link.hpp"
#include "protocol.hpp"
#include "scraper/scraper.hpp"
#include "serialport.hpp"

namespace {

constexpr double kFixedWaitUs = 15099;

struct Usage {
  double cpu = 0;     // us
  double user = 0;    // us
  double system = 0;  // us
};

Usage ThreadUsage() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  timespec cpu{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  auto us = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
  };
  return {static_cast<double>(cpu.tv_sec) * 1e6 + static_cast<double>(cpu.tv_nsec) / 1e3,
          us(ru.ru_utime), us(ru.ru_stime)};
}

void Report(benchmark::State& state, const Usage& before, const Usage& after,
            std::chrono::steady_clock::duration took) {
  const auto n = static_cast<double>(state.iterations());
  const std::chrono::duration<double, std::micro> us = took;
  state.counters["overhead_us"] = us.count() / n - 16 * kFixedWaitUs;
  state.counters["cpu_us"] = (after.cpu - before.cpu) / n;
  state.counters["user_us"] = (after.user - before.user) / n;
  state.counters["sys_us"] = (after.system - before.system) / n;
}

// One meter and one connection for the whole run, as in the exporter, which keeps them for
// years: every repetition then sees the link in its steady state.
struct Rig {
  std::unique_ptr<meter_sim::Meter> meter;
  meter_sim::Fd devnull{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  std::optional<scraper::Scraper> scraper;
  std::string error;
};

Rig& TheRig() {
  static Rig rig = [] {
    Rig r;
    auto meter = meter_sim::Meter::Start({});
    if (!meter) {
      r.error = meter.error().Text();
      return r;
    }
    r.meter = std::move(*meter);
    auto s = scraper::New(r.meter->DevicePath(), consolelog::Logger(r.devnull.Get()));
    if (!s) {
      r.error = s.error().Text();
      return r;
    }
    r.scraper.emplace(std::move(*s));
    for (int i = 0; i < 2; ++i) r.scraper->GetMeasurments();
    return r;
  }();
  return rig;
}

void BM_GetMeasurments(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.scraper) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const Usage before = ThreadUsage();
  for (auto _ : state) {
    auto m = rig.scraper->GetMeasurments();
    benchmark::DoNotOptimize(m);
  }
  const Usage after = ThreadUsage();
  Report(state, before, after, std::chrono::steady_clock::now() - start);
}

// Reference for the same run: the bare system calls of one cycle (discard the input, write the
// request, sleep the fixed wait, read the answer) on a second meter, with no framing, checks or
// locking. What
// BM_GetMeasurments spends beyond this is the exporter's own.
void BM_SyscallFloor(benchmark::State& state) {
  static auto meter = meter_sim::Meter::Start({});
  if (!meter) {
    state.SkipWithError(meter.error().Text().c_str());
    return;
  }
  static const meter_sim::Fd fd{
      ::open((*meter)->DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  static const auto settings = modbuslink::BuildTermios({});
  ::tcsetattr(fd.Get(), TCSANOW, &*settings);
  const auto request = modbuslink::BuildRequest(126, modbuslink::kReadInputRegisters, 1, 2);
  std::uint8_t answer[256];
  const auto start = std::chrono::steady_clock::now();
  const Usage before = ThreadUsage();
  for (auto _ : state) {
    for (int reading = 0; reading < 16; ++reading) {
      ::tcflush(fd.Get(), TCIFLUSH);
      benchmark::DoNotOptimize(::write(fd.Get(), request.data(), request.size()));
      timespec at{};
      ::clock_gettime(CLOCK_MONOTONIC, &at);
      at.tv_nsec += static_cast<long>(kFixedWaitUs) * 1000;
      if (at.tv_nsec >= 1000000000L) {
        at.tv_nsec -= 1000000000L;
        ++at.tv_sec;
      }
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      benchmark::DoNotOptimize(::read(fd.Get(), answer, sizeof answer));
    }
  }
  const Usage after = ThreadUsage();
  Report(state, before, after, std::chrono::steady_clock::now() - start);
}

double Min(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
double Max(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

}  // namespace

BENCHMARK(BM_GetMeasurments)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(40)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->ReportAggregatesOnly(true);

BENCHMARK(BM_SyscallFloor)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(40)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
