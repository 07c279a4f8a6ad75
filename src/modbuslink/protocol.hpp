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
#include "port.hpp"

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

// No byte came within the timeout. It carries ETIMEDOUT, by which callers tell it from the rest.
errors::Error TimeoutError();
bool IsTimeout(const errors::Error& error);

using RequestFrame = std::array<std::uint8_t, kRequestLength>;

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
// tells; an unexpected function code ends the reading before any CRC test. Each wait for bytes
// lasts at most `timeout` by `clock` (0: no limit).
errors::Status ReceiveAnswer(Port& port, const Clock& clock, std::chrono::milliseconds timeout,
                             std::uint8_t function, std::size_t expectedLength, Answer& answer);

// CRC, slave, exception, byte count and quantity, in this order; yields the register data.
errors::Result<std::vector<std::uint8_t>> VerifyAnswer(const RequestFrame& request,
                                                       std::span<const std::uint8_t> answer);

}  // namespace modbuslink
