/*
 * Reads a meter's figures over its serial link and decodes them to floats. New connects the link
 * first and builds a Scraper only once that has succeeded. GetMeasurments walks kReadings and
 * calls the reader of each row; that reader passes its address to ReadRegister, which does the
 * transaction and hands the bytes to Float32fromBytes. An error travels back the same way with the
 * reading's name wrapped around it, and is logged in the loop.
 */
#include "scraper/scraper.hpp"

#include <bit>
#include <chrono>
#include <utility>

namespace scraper {
namespace {

constexpr std::uint8_t kSlave = 126;
// A single takes 32 bits and a Modbus register holds 16: the reading at 1 covers registers 1 and
// 2, so the next starts at 3.
constexpr std::uint16_t kRegistersPerReading = 2;

using Reader = errors::Result<float> (Scraper::*)();

struct Reading {
  Reader read;
  float Measurements::* field;
};

// Row order is the order of the transactions on the line. The rows share one pair of types, so the
// compiler accepts a reader paired with the wrong field.
constexpr Reading kReadings[] = {
    {&Scraper::GetVoltageAN, &Measurements::VoltageAN},
    {&Scraper::GetVoltageBN, &Measurements::VoltageBN},
    {&Scraper::GetVoltageCN, &Measurements::VoltageCN},
    {&Scraper::GetVoltageAB, &Measurements::VoltageAB},
    {&Scraper::GetVoltageBC, &Measurements::VoltageBC},
    {&Scraper::GetVoltageCA, &Measurements::VoltageCA},
    {&Scraper::GetCurrentA, &Measurements::CurrentA},
    {&Scraper::GetCurrentB, &Measurements::CurrentB},
    {&Scraper::GetCurrentC, &Measurements::CurrentC},
    {&Scraper::GetApparentPowerA, &Measurements::ApparantPowerA},
    {&Scraper::GetApparentPowerB, &Measurements::ApparantPowerB},
    {&Scraper::GetApparentPowerC, &Measurements::ApparantPowerC},
    {&Scraper::GetActivePowerA, &Measurements::ActivePowerA},
    {&Scraper::GetActivePowerB, &Measurements::ActivePowerB},
    {&Scraper::GetActivePowerC, &Measurements::ActivePowerC},
    {&Scraper::GetFrequency, &Measurements::Frequency},
};

}  // namespace

errors::Result<Scraper> New(std::string address, consolelog::Logger logger) {
  modbuslink::Settings settings{
      .Address = std::move(address),
      .BaudRate = 19200,
      .DataBits = 8,
      .StopBits = 2,
      .Parity = "N",
      .Timeout = std::chrono::seconds(1),
      .RS485 = false,
  };
  auto link = std::make_unique<modbuslink::Link>(std::move(settings));
  // On failure the link is still owned by the local pointer and is destroyed on return.
  if (auto connected = link->Connect(); !connected) {
    return std::unexpected(errors::Wrap("connecting modbus client: %w", connected.error()));
  }
  return Scraper{std::move(link), std::move(logger)};
}

Measurements Scraper::GetMeasurments() {
  Measurements m;
  for (const auto& reading : kReadings) {
    const auto value = (this->*reading.read)();
    // The loop goes on after a failure, so one bad register does not cost the remaining readings.
    if (value) {
      m.*reading.field = *value;
    } else {
      logger.Error().Err(value.error()).Send();
    }
  }
  return m;
}

errors::Result<float> Scraper::ReadRegister(std::uint16_t address, const char* context) {
  const auto data = modbus->ReadInputRegisters(kSlave, address, kRegistersPerReading);
  if (!data) return std::unexpected(errors::Wrap(context, data.error()));
  return Float32fromBytes(*data);
}

errors::Result<float> Scraper::GetVoltageAN() {
  return ReadRegister(1, "reading Voltage A-N: %w");
}
errors::Result<float> Scraper::GetVoltageBN() {
  return ReadRegister(3, "reading Voltage B-N: %w");
}
errors::Result<float> Scraper::GetVoltageCN() {
  return ReadRegister(5, "reading Voltage C-N: %w");
}
errors::Result<float> Scraper::GetVoltageAB() {
  return ReadRegister(7, "reading Voltage A-B: %w");
}
errors::Result<float> Scraper::GetVoltageBC() {
  return ReadRegister(9, "reading Voltage B-C: %w");
}
errors::Result<float> Scraper::GetVoltageCA() {
  return ReadRegister(11, "reading Voltage A-C: %w");
}
errors::Result<float> Scraper::GetCurrentA() {
  return ReadRegister(13, "reading Current A: %w");
}
errors::Result<float> Scraper::GetCurrentB() {
  return ReadRegister(15, "reading Current B: %w");
}
errors::Result<float> Scraper::GetCurrentC() {
  return ReadRegister(17, "reading Current C: %w");
}
errors::Result<float> Scraper::GetApparentPowerA() {
  return ReadRegister(19, "reading Apparent Power A: %w");
}
errors::Result<float> Scraper::GetApparentPowerB() {
  return ReadRegister(21, "reading Apparent Power B: %w");
}
errors::Result<float> Scraper::GetApparentPowerC() {
  return ReadRegister(23, "reading Apparent Power C: %w");
}
errors::Result<float> Scraper::GetActivePowerA() {
  return ReadRegister(25, "reading Active Power A: %w");
}
errors::Result<float> Scraper::GetActivePowerB() {
  return ReadRegister(27, "reading Active Power B: %w");
}
errors::Result<float> Scraper::GetActivePowerC() {
  return ReadRegister(29, "reading Active Power C: %w");
}
// The addresses jump here: the reading before ends at register 30, and 31 to 38 are not read.
errors::Result<float> Scraper::GetFrequency() {
  return ReadRegister(39, "reading Freaquency: %w");
}

float Float32fromBytes(std::span<const std::uint8_t> bytes) {
  std::uint32_t bits = 0;
  // Shifts four times even when bytes are missing, which keeps the first byte on top: 43 66 00 00
  // gives 0x43660000, or 230.0, and 43 66 alone gives the same. Bytes after the fourth are
  // ignored.
  for (std::size_t i = 0; i < 4; ++i) {
    bits = (bits << 8U) | (i < bytes.size() ? bytes[i] : 0U);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace scraper
