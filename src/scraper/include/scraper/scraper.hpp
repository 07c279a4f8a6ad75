// One meter connection: the meter's Modbus RTU link, its register map and the decoding of its
// readings.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "consolelog/consolelog.hpp"
#include "errors/errors.hpp"
#include "modbuslink/link.hpp"
#include "modbuslink/settings.hpp"
#include "scraper/measurements.hpp"
#include "scraper/register_map.hpp"

namespace scraper {

// The Modbus slave address every meter answers to.
inline constexpr std::uint8_t kSlave = 126;

struct Scraper {
  // Sixteen transactions in register-map order; a failed reading is logged and left at 0.
  Measurements GetMeasurments();

  errors::Result<float> GetVoltageAN();
  errors::Result<float> GetVoltageBN();
  errors::Result<float> GetVoltageCN();
  errors::Result<float> GetVoltageAB();
  errors::Result<float> GetVoltageBC();
  errors::Result<float> GetVoltageCA();
  errors::Result<float> GetCurrentA();
  errors::Result<float> GetCurrentB();
  errors::Result<float> GetCurrentC();
  errors::Result<float> GetApparentPowerA();
  errors::Result<float> GetApparentPowerB();
  errors::Result<float> GetApparentPowerC();
  errors::Result<float> GetActivePowerA();
  errors::Result<float> GetActivePowerB();
  errors::Result<float> GetActivePowerC();
  errors::Result<float> GetFrequency();

  std::unique_ptr<modbuslink::Link> modbus;  // never null in a Scraper made by New
  consolelog::Logger logger;
};

// The meter's line settings for the serial line at `address` (a device path).
modbuslink::Settings LineSettings(std::string address);

// One reading: one Read Input Registers transaction for the row's two registers, decoded; a
// failure carries the row's error context.
errors::Result<float> ReadRegister(modbuslink::Link& link, const Register& reading);

// Opens the serial line at `address` (a device path) with the meter's line settings.
errors::Result<Scraper> New(std::string address, consolelog::Logger logger);

// The first four bytes, most significant first, as the bits of an IEEE-754 single; NaN and
// infinities pass unchanged. Missing bytes count as zero.
float Float32fromBytes(std::span<const std::uint8_t> bytes);

}  // namespace scraper
