// The meter's register map: for each of the sixteen readings, where the meter keeps it, which
// field of Measurements it fills, how its failure reads, where it is published and how the
// commissioning check names it. The readers, the poll, the gauges and the check all go by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scraper/measurements.hpp"

namespace scraper {

// The gauge family a reading is published in.
enum class Quantity { Voltage, Current, ApparentPower, ActivePower, Frequency };

struct Register {
  std::uint16_t address;  // start address of the two input registers, no offset applied
  float Measurements::* field;
  const char* context;  // wraps the link's error; %w stands for its text
  Quantity quantity;
  std::string_view phase;  // the family's phase label value; empty for the frequency
  std::string_view name;   // as the commissioning check prints it
  std::string_view unit;
};

// The spellings "Freaquency" and "A-C" (for the C-A voltage) in the error contexts, like
// `ApparantPower...` and `GetMeasurments`, are deliberate: log searches, alerts and callers match
// them as they stand. Only the names the check prints are spelt plainly.
inline constexpr std::array<Register, 16> kRegisterMap{{
    {1, &Measurements::VoltageAN, "reading Voltage A-N: %w", Quantity::Voltage, "A_N",
     "Voltage A-N", "V"},
    {3, &Measurements::VoltageBN, "reading Voltage B-N: %w", Quantity::Voltage, "B_N",
     "Voltage B-N", "V"},
    {5, &Measurements::VoltageCN, "reading Voltage C-N: %w", Quantity::Voltage, "C_N",
     "Voltage C-N", "V"},
    {7, &Measurements::VoltageAB, "reading Voltage A-B: %w", Quantity::Voltage, "A_B",
     "Voltage A-B", "V"},
    {9, &Measurements::VoltageBC, "reading Voltage B-C: %w", Quantity::Voltage, "B_C",
     "Voltage B-C", "V"},
    {11, &Measurements::VoltageCA, "reading Voltage A-C: %w", Quantity::Voltage, "C_A",
     "Voltage C-A", "V"},
    {13, &Measurements::CurrentA, "reading Current A: %w", Quantity::Current, "A", "Current A",
     "A"},
    {15, &Measurements::CurrentB, "reading Current B: %w", Quantity::Current, "B", "Current B",
     "A"},
    {17, &Measurements::CurrentC, "reading Current C: %w", Quantity::Current, "C", "Current C",
     "A"},
    {19, &Measurements::ApparantPowerA, "reading Apparent Power A: %w", Quantity::ApparentPower,
     "A", "Apparent Power A", "VA"},
    {21, &Measurements::ApparantPowerB, "reading Apparent Power B: %w", Quantity::ApparentPower,
     "B", "Apparent Power B", "VA"},
    {23, &Measurements::ApparantPowerC, "reading Apparent Power C: %w", Quantity::ApparentPower,
     "C", "Apparent Power C", "VA"},
    {25, &Measurements::ActivePowerA, "reading Active Power A: %w", Quantity::ActivePower, "A",
     "Active Power A", "W"},
    {27, &Measurements::ActivePowerB, "reading Active Power B: %w", Quantity::ActivePower, "B",
     "Active Power B", "W"},
    {29, &Measurements::ActivePowerC, "reading Active Power C: %w", Quantity::ActivePower, "C",
     "Active Power C", "W"},
    {39, &Measurements::Frequency, "reading Freaquency: %w", Quantity::Frequency, "", "Frequency",
     "Hz"},
}};

// The map's row of a field; a field the map lacks does not compile.
consteval const Register& RegisterOf(float Measurements::* field) {
  for (const Register& r : kRegisterMap) {
    if (r.field == field) return r;
  }
  throw "not in the register map";
}

}  // namespace scraper
