/*
 * Creates five gauge families, registers them and publishes a meter's readings through them. New
 * shares ownership of the families between the Exporter and the registry; SetMeasurements then
 * walks the register map, finds each reading's family through FamilyOf and sets the matching
 * gauge.
 */
#include "exporter/exporter.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace exporter {
namespace {

std::shared_ptr<metrics::GaugeVec> Declare(std::string name, std::string help,
                                           std::vector<std::string> labels) {
  return metrics::GaugeVec::New({"siemens", "pac3100", std::move(name), std::move(help)},
                                std::move(labels));
}

using Family = std::shared_ptr<metrics::GaugeVec> Exporter::*;

// Gives a pointer to member, so the choice is not tied to one Exporter; a new quantity needs a
// case here or it ends in the abort.
Family FamilyOf(scraper::Quantity quantity) {
  switch (quantity) {
    case scraper::Quantity::Voltage:
      return &Exporter::Voltage;
    case scraper::Quantity::Current:
      return &Exporter::Current;
    case scraper::Quantity::ApparentPower:
      return &Exporter::ApparantPower;
    case scraper::Quantity::ActivePower:
      return &Exporter::ActivePower;
    case scraper::Quantity::Frequency:
      return &Exporter::Frequency;
  }
  std::abort();  // not a Quantity
}

}  // namespace

Exporter New() {
  return New(metrics::DefaultRegistry());
}

Exporter New(metrics::Registry& registry) {
  // Filled by position: the order must match the struct's members, since all have the same type
  // and a swap would still compile.
  Exporter e{
      Declare("voltage", "Voltage in V", {"device", "phases"}),
      Declare("current", "Current in A", {"device", "phase"}),
      Declare("apparent_power", "Apparent Power in VA", {"device", "phase"}),
      Declare("active_power", "Active Power in W", {"device", "phase"}),
      Declare("frequency", "Frequency in Hz", {"device"}),
  };
  for (const auto& family : {e.Voltage, e.Current, e.ApparantPower, e.ActivePower, e.Frequency}) {
    registry.MustRegister(family);
  }
  return e;
}

void Exporter::SetMeasurements(scraper::Measurements measurement,
                               std::string_view deviceName) const {
  for (const scraper::Register& reading : scraper::kRegisterMap) {
    metrics::GaugeVec& family = *(this->*FamilyOf(reading.quantity));
    const auto value = static_cast<double>(measurement.*reading.field);
    // The number of values must match the labels declared in New: one for Frequency, two for the
    // others.
    if (reading.phase.empty()) {
      family.WithLabelValues({deviceName}).Set(value);
    } else {
      family.WithLabelValues({deviceName, reading.phase}).Set(value);
    }
  }
}

}  // namespace exporter
