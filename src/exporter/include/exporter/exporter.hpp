// The five gauge families of the meters' readings and the publication of one meter's readings.
#pragma once

#include <memory>
#include <string_view>

#include "metrics/registry.hpp"
#include "metrics/vec.hpp"
#include "scraper/measurements.hpp"
#include "scraper/register_map.hpp"

namespace exporter {

// References to the five families; copies share the families, which the registry co-owns.
struct Exporter {
  std::shared_ptr<metrics::GaugeVec> Voltage;
  std::shared_ptr<metrics::GaugeVec> Current;
  std::shared_ptr<metrics::GaugeVec> ApparantPower;
  std::shared_ptr<metrics::GaugeVec> ActivePower;
  std::shared_ptr<metrics::GaugeVec> Frequency;

  // Sets the sixteen gauges of one meter under its device name, each reading widened exactly
  // to a double. Safe to call from several threads and during gatherings.
  void SetMeasurements(scraper::Measurements measurement, std::string_view deviceName) const;
};

// Creates the five families and registers them, in order, in the default registry. A failed
// registration (a second call) ends the process with the registry's error on standard error.
Exporter New();

// As New, but registers in the given registry.
Exporter New(metrics::Registry& registry);

}  // namespace exporter
