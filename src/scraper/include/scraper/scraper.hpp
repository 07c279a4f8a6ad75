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
#include "scraper/measurements.hpp"

namespace scraper {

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

 private:
  errors::Result<float> ReadRegister(std::uint16_t address, const char* context);
};

// Opens the serial line at `address` (a device path) with the meter's line settings.
errors::Result<Scraper> New(std::string address, consolelog::Logger logger);

// The first four bytes, most significant first, as the bits of an IEEE-754 single; NaN and
// infinities pass unchanged. Missing bytes count as zero.
float Float32fromBytes(std::span<const std::uint8_t> bytes);

}  // namespace scraper
