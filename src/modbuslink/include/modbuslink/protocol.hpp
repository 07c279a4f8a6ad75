// Modbus RTU framing, independent of the line it travels on: building a request, reading an
// answer through a Port, and checking it. The serial backend lives in serialport.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace modbuslink {

inline constexpr std::uint8_t kReadInputRegisters = 0x04;
inline constexpr std::uint8_t kExceptionBit = 0x80;
inline constexpr std::uint8_t kMinSlave = 1;
inline constexpr std::uint8_t kMaxSlave = 247;
inline constexpr std::uint16_t kMinQuantity = 1;
inline constexpr std::uint16_t kMaxQuantity = 125;
inline constexpr std::size_t kRequestLength = 8;
inline constexpr std::size_t kExceptionLength = 5;
inline constexpr std::size_t kMaxAnswerLength = 256;
inline constexpr std::string_view kTimeout = "serial: timeout";

using RequestFrame = std::array<std::uint8_t, kRequestLength>;

// What the framing needs from a line.
class Port {
 public:
  virtual ~Port() = default;
  virtual errors::Status Send(std::span<const std::uint8_t> frame) = 0;
  // Returns once bytes can be read; fails with "serial: timeout" when none came in time.
  virtual errors::Status WaitReadable() = 0;
  // Takes what has arrived, at most into.size() bytes, without waiting. 0 means no byte is in,
  // or, right after WaitReadable said there were, that the device has gone away: a terminal
  // in raw mode reports both alike.
  virtual errors::Result<std::size_t> Read(std::span<std::uint8_t> into) = 0;
};

struct Answer {
  std::array<std::uint8_t, kMaxAnswerLength> bytes{};
  std::size_t length = 0;

  std::span<const std::uint8_t> View() const { return {bytes.data(), length}; }
};

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final inversion.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes);

errors::Status CheckRequest(std::uint8_t slave, std::uint16_t quantity);

// Slave, function, start address and quantity high byte first, CRC low byte first.
RequestFrame BuildRequest(std::uint8_t slave, std::uint8_t function, std::uint16_t address,
                          std::uint16_t quantity);

// Slave, function, byte count, the registers and the CRC.
std::size_t ExpectedAnswerLength(std::uint16_t quantity);

// The fixed pause between sending a request and reading its answer: one frame gap plus the time
// of request and answer on the line.
std::chrono::microseconds ResponseDelay(int baud, std::size_t requestLength,
                                        std::size_t answerLength);

std::string_view ExceptionName(std::uint8_t code);

// Reads until the answer to a request of `function` is complete as far as its function code
// tells; an unexpected function code ends the reading before any CRC test.
errors::Status ReceiveAnswer(Port& port, std::uint8_t function, std::size_t expectedLength,
                             Answer& answer);

// CRC, slave, exception, byte count and quantity, in this order; yields the register data.
errors::Result<std::vector<std::uint8_t>> VerifyAnswer(const RequestFrame& request,
                                                       std::span<const std::uint8_t> answer);

}  // namespace modbuslink
