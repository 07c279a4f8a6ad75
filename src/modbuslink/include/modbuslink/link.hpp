// The Modbus RTU master on one serial line. The line is opened by Connect and closed again only
// after a failed write; the next transaction then opens it anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "modbuslink/serialport.hpp"
#include "modbuslink/settings.hpp"

namespace modbuslink {

// Sleeps until a monotonic deadline, through signals, and never wakes before it. The kernel
// wakes a sleeper late (timer slack, scheduling latency: tens of microseconds, on each of
// sixteen waits per poll cycle); the pacer learns by how much and sleeps that much less,
// reading the clock for the rest.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  void SleepUntil(Clock::time_point deadline);

 private:
  // Bounds the time spent reading the clock when the lateness learnt was a fluke.
  static constexpr std::chrono::nanoseconds kMaxEarly = std::chrono::microseconds(200);
  std::chrono::nanoseconds early_{0};
};

class Link {
 public:
  // Opens nothing.
  explicit Link(Settings settings) : settings_(std::move(settings)) {}

  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Opens the line unless it is open already.
  errors::Status Connect();

  // One Read Input Registers transaction; yields 2 × quantity bytes, registers high byte first.
  errors::Result<std::vector<std::uint8_t>> ReadInputRegisters(std::uint8_t slave,
                                                               std::uint16_t address,
                                                               std::uint16_t quantity);

 private:
  errors::Status OpenIfClosed();
  errors::Status Exchange(const RequestFrame& request, std::size_t expectedLength, Answer& answer);

  const Settings settings_;
  std::mutex mutex_;  // one transaction at a time, from the open test to the last read
  std::optional<SerialPort> port_;
  Pacer pacer_;
};

}  // namespace modbuslink
