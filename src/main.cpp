// powermeter_exporter: reads two PAC3100 meters once a second and serves them on :9555.
#include <array>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "collectors/collectors.hpp"
#include "consolelog/consolelog.hpp"
#include "exporter/exporter.hpp"
#include "exposition/handler.hpp"
#include "httpserver/recover.hpp"
#include "httpserver/server.hpp"
#include "metrics/registry.hpp"
#include "polling/polling.hpp"
#include "scraper/scraper.hpp"
#include "startup/startup.hpp"

namespace {

constexpr const char* kDevicePaths[] = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
constexpr const char* kDeviceNames[] = {"device0", "device1"};
constexpr auto kPollPeriod = std::chrono::seconds(1);
constexpr const char* kListenAddress = ":9555";

using Devices = std::array<scraper::Scraper*, 2>;

// The polling loop: one cycle at once, then one per tick; both meters are read side by side
// and the cycle ends when the slower one is done. The two workers are started here once; a
// host that cannot give even those ends the process.
[[noreturn]] void scrape(exporter::Exporter exp, Devices devices, consolelog::Logger log) {
  polling::Ticker ticker(kPollPeriod);
  std::vector<polling::Workers::Job> jobs;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    jobs.emplace_back([exp, device = devices[i], name = kDeviceNames[i]] {
      exp.SetMeasurements(device->GetMeasurments(), name);
    });
  }
  auto workers = polling::Workers::Start(std::move(jobs));
  if (!workers) {
    log.Fatal().Err(errors::Wrap("starting the polling workers: %w", workers.error())).Send();
  }
  for (;;) {
    (*workers)->RunCycle();
    ticker.Wait();
  }
}

// Started on a thread of its own and left to run; start-up does not wait for it.
void StartPolling(const exporter::Exporter& exp, Devices devices, const consolelog::Logger& log) {
  try {
    std::thread(scrape, exp, devices, log).detach();
  } catch (const std::system_error& e) {
    log.Fatal()
        .Err(errors::Wrap("starting the polling loop: %w", errors::FromErrno(e.code().value())))
        .Send();
  }
}

scraper::Scraper OpenMeter(const char* path, const consolelog::Logger& log) {
  auto meter = scraper::New(path, log);
  if (!meter) log.Panic().Err(meter.error()).Send();
  return std::move(*meter);
}

}  // namespace

int main() {
  startup::SetProcessPolicy();
  const consolelog::Logger log = consolelog::New();

  collectors::RegisterStandardCollectors(metrics::DefaultRegistry());
  const exporter::Exporter exp = exporter::New();

  // Both live until the process ends; nothing is torn down at exit.
  static scraper::Scraper usb0 = OpenMeter(kDevicePaths[0], log);
  static scraper::Scraper usb1 = OpenMeter(kDevicePaths[1], log);

  log.Info().Msg("starting");

  StartPolling(exp, Devices{&usb0, &usb1}, log);

  httpserver::Server server;
  server.Use(httpserver::Recover());
  server.GET("/metrics", httpserver::WrapHandler(exposition::NewHandler()));
  server.OnMemoryFreed(startup::TrimFreedMemory);
  const errors::Error err = server.Start(kListenAddress);
  log.Fatal().Err(err).Send();
}
