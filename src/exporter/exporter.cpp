/*
 * Creates five gauge families, registers them in one registry and copies a meter's readings into
 * them. The returned Exporter and the registry share the families, so values set through the one
 * are what the other gathers. Registration happens once, in New; after that SetMeasurements only
 * sets values.
 */
#include "exporter/exporter.hpp"

#include <string>
#include <vector>

namespace exporter {
namespace {

std::shared_ptr<metrics::GaugeVec> Family(std::string name, std::string help,
                                          std::vector<std::string> labels) {
  return metrics::GaugeVec::New({"siemens", "pac3100", std::move(name), std::move(help)},
                                std::move(labels));
}

}  // namespace

Exporter New() {
  return New(metrics::DefaultRegistry());
}

Exporter New(metrics::Registry& registry) {
  // The order must match the members of Exporter, since they are filled by position. Voltage alone
  // names its second label "phases", because its values are pairs such as A_N.
  Exporter e{
      Family("voltage", "Voltage in V", {"device", "phases"}),
      Family("current", "Current in A", {"device", "phase"}),
      Family("apparent_power", "Apparent Power in VA", {"device", "phase"}),
      Family("active_power", "Active Power in W", {"device", "phase"}),
      Family("frequency", "Frequency in Hz", {"device"}),
  };
  // The list copies only the shared pointers, so the registry receives the very families that e
  // holds.
  for (const auto& family : {e.Voltage, e.Current, e.ApparantPower, e.ActivePower, e.Frequency}) {
    registry.MustRegister(family);
  }
  return e;
}

void Exporter::SetMeasurements(scraper::Measurements measurement,
                               std::string_view deviceName) const {
  // The values follow the order of the label names given in New: device first, then phase.
  const auto set = [&](metrics::GaugeVec& family, std::string_view phase, float reading) {
    family.WithLabelValues({deviceName, phase}).Set(static_cast<double>(reading));
  };
  set(*Voltage, "A_N", measurement.VoltageAN);
  set(*Voltage, "B_N", measurement.VoltageBN);
  set(*Voltage, "C_N", measurement.VoltageCN);
  set(*Voltage, "A_B", measurement.VoltageAB);
  set(*Voltage, "B_C", measurement.VoltageBC);
  set(*Voltage, "C_A", measurement.VoltageCA);
  set(*Current, "A", measurement.CurrentA);
  set(*Current, "B", measurement.CurrentB);
  set(*Current, "C", measurement.CurrentC);
  set(*ApparantPower, "A", measurement.ApparantPowerA);
  set(*ApparantPower, "B", measurement.ApparantPowerB);
  set(*ApparantPower, "C", measurement.ApparantPowerC);
  set(*ActivePower, "A", measurement.ActivePowerA);
  set(*ActivePower, "B", measurement.ActivePowerB);
  set(*ActivePower, "C", measurement.ActivePowerC);
  // Frequency has the device label only, so it cannot go through set, which passes two values.
  Frequency->WithLabelValues({deviceName}).Set(static_cast<double>(measurement.Frequency));
}

}  // namespace exporter
