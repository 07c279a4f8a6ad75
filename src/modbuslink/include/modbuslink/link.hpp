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
  // After a timeout: what the line still brings is dropped before the next request is sent;
  // `heard` tells whether the timed-out answer had begun.
  void SettleAfterTimeout(bool heard);

  const Settings settings_;
  std::mutex mutex_;  // one transaction at a time, from the open test to the last read
  std::optional<SerialPort> port_;
  // The last wait for a late answer heard nothing: the meter does not answer, and its further
  // timeouts go without that wait until a byte comes from it again.
  bool silent_ = false;
};

}  // namespace modbuslink
