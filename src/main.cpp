// powermeter_exporter: reads two PAC3100 meters once a second and serves them on :9555.
#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include "consolelog/consolelog.hpp"
#include "exporter/exporter.hpp"
#include "exposition/exposition.hpp"
#include "httpserver/server.hpp"
#include "metrics/registry.hpp"
#include "polling/polling.hpp"
#include "scraper/scraper.hpp"

namespace {

constexpr const char* kDevicePaths[] = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
constexpr const char* kDeviceNames[] = {"device0", "device1"};
constexpr auto kPollPeriod = std::chrono::seconds(1);
constexpr const char* kListenAddress = ":9555";

using Devices = std::array<scraper::Scraper*, 2>;

// The polling loop: one cycle at once, then one per tick; both meters are read side by side
// and the cycle ends when the slower one is done.
[[noreturn]] void scrape(exporter::Exporter exp, Devices devices) {
  polling::Ticker ticker(kPollPeriod);
  std::array<std::function<void()>, 2> workers;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    workers[i] = [exp, device = devices[i], name = kDeviceNames[i]] {
      exp.SetMeasurements(device->GetMeasurments(), name);
    };
  }
  for (;;) {
    polling::RunConcurrently(workers);
    ticker.Wait();
  }
}

// Idle connections cost a descriptor each: allow as many as the host lets this process have.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // a failure leaves the limit as it was
}

scraper::Scraper OpenMeter(const char* path, const consolelog::Logger& log) {
  auto meter = scraper::New(path, log);
  if (!meter) log.Panic().Err(meter.error()).Send();
  return std::move(*meter);
}

}  // namespace

int main() {
  consolelog::RestoreDefaultSignals();
  RaiseDescriptorLimit();
  // Per-thread malloc arenas would each keep memory of their own.
  mallopt(M_ARENA_MAX, 2);
  const consolelog::Logger log = consolelog::New();

  exposition::RegisterStandardCollectors(metrics::DefaultRegistry());
  const exporter::Exporter exp = exporter::New();

  // Both live until the process ends; nothing is torn down at exit.
  static scraper::Scraper usb0 = OpenMeter(kDevicePaths[0], log);
  static scraper::Scraper usb1 = OpenMeter(kDevicePaths[1], log);

  log.Info().Msg("starting");

  std::thread(scrape, exp, Devices{&usb0, &usb1}).detach();

  httpserver::Server server;
  server.Use(httpserver::Recover());
  server.GET("/metrics", httpserver::WrapHandler(exposition::NewHandler()));
  // A burst of connections leaves freed memory that malloc would otherwise keep, fragmented.
  server.OnBurstOver([] { ::malloc_trim(0); });
  const errors::Error err = server.Start(kListenAddress);
  log.Fatal().Err(err).Send();
}
