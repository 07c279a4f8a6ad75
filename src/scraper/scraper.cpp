/*
 * Reads a meter over Modbus RTU and turns its input registers into floats. New connects the link
 * before it builds a Scraper, so the methods dereference modbus without a check. Both the single
 * getters and GetMeasurments go through ReadRegister, which does one transaction for a row of
 * kRegisterMap and passes the bytes to Float32fromBytes. A getter hands a failure to its caller,
 * while GetMeasurments logs it and goes on.
 */
#include "scraper/scraper.hpp"

#include <bit>
#include <chrono>
#include <utility>

namespace scraper {
namespace {

// Modbus registers are 16 bits wide, so two of them carry the four bytes of a single.
constexpr std::uint16_t kRegistersPerReading = 2;

}  // namespace

modbuslink::Settings LineSettings(std::string address) {
  return {
      .Address = std::move(address),
      .BaudRate = 19200,
      .DataBits = 8,
      .StopBits = 2,
      .Parity = "N",
      .Timeout = std::chrono::seconds(1),
      .RS485 = false,
  };
}

errors::Result<Scraper> New(std::string address, consolelog::Logger logger) {
  auto link = std::make_unique<modbuslink::Link>(LineSettings(std::move(address)));
  if (auto connected = link->Connect(); !connected) {
    return std::unexpected(errors::Wrap("connecting modbus client: %w", connected.error()));
  }
  return Scraper{std::move(link), std::move(logger)};
}

Measurements Scraper::GetMeasurments() {
  Measurements m;
  // A failure does not end the loop: one bad register costs its own field, and the rest are still
  // tried.
  for (const Register& reading : kRegisterMap) {
    const auto value = ReadRegister(*modbus, reading);
    if (value) {
      m.*reading.field = *value;
    } else {
      logger.Error().Err(value.error()).Send();
    }
  }
  return m;
}

errors::Result<float> ReadRegister(modbuslink::Link& link, const Register& reading) {
  const auto data = link.ReadInputRegisters(kSlave, reading.address, kRegistersPerReading);
  // The row's context is matched by log searches: a failed frequency read gives "reading
  // Freaquency: " followed by the link's text.
  if (!data) return std::unexpected(errors::Wrap(reading.context, data.error()));
  return Float32fromBytes(*data);
}

// RegisterOf is consteval, so the row is found while compiling and nothing is searched at run
// time.
errors::Result<float> Scraper::GetVoltageAN() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::VoltageAN));
}
errors::Result<float> Scraper::GetVoltageBN() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::VoltageBN));
}
errors::Result<float> Scraper::GetVoltageCN() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::VoltageCN));
}
errors::Result<float> Scraper::GetVoltageAB() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::VoltageAB));
}
errors::Result<float> Scraper::GetVoltageBC() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::VoltageBC));
}
errors::Result<float> Scraper::GetVoltageCA() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::VoltageCA));
}
errors::Result<float> Scraper::GetCurrentA() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::CurrentA));
}
errors::Result<float> Scraper::GetCurrentB() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::CurrentB));
}
errors::Result<float> Scraper::GetCurrentC() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::CurrentC));
}
errors::Result<float> Scraper::GetApparentPowerA() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::ApparantPowerA));
}
errors::Result<float> Scraper::GetApparentPowerB() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::ApparantPowerB));
}
errors::Result<float> Scraper::GetApparentPowerC() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::ApparantPowerC));
}
errors::Result<float> Scraper::GetActivePowerA() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::ActivePowerA));
}
errors::Result<float> Scraper::GetActivePowerB() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::ActivePowerB));
}
errors::Result<float> Scraper::GetActivePowerC() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::ActivePowerC));
}
errors::Result<float> Scraper::GetFrequency() {
  return ReadRegister(*modbus, RegisterOf(&Measurements::Frequency));
}

float Float32fromBytes(std::span<const std::uint8_t> bytes) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // Bytes 43 66 00 00 (hex) build 0x43660000, which is 230.0. The first two alone give the same,
    // since zeros are shifted in for missing bytes; bytes after the fourth are ignored.
    bits = (bits << 8U) | (i < bytes.size() ? bytes[i] : 0U);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace scraper
