// The Linux serial line under a link: raw mode, non-blocking descriptor, all waiting done here
// with a timeout per wait.
#pragma once

#include <termios.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "errors/errors.hpp"
#include "modbuslink/settings.hpp"
#include "port.hpp"

namespace modbuslink {

// The whole termios record for the settings: raw, no flow control, VMIN = VTIME = 0.
errors::Result<termios> BuildTermios(const Settings& settings);

// One line on standard error, "YYYY/MM/DD HH:MM:SS text", in local time, in one write.
void WriteDiagnostic(std::string_view text);

class SerialPort final : public Port {
 public:
  static errors::Result<SerialPort> Open(const Settings& settings);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort() override;  // closes the descriptor, leaves the line settings as they are

  void RestoreSettings() override;
  void Flush() override;
  errors::Status Write(std::span<const std::uint8_t> frame) override;
  errors::Result<bool> WaitReadableUntil(TimePoint deadline) override;
  errors::Result<std::size_t> Read(std::span<std::uint8_t> into) override;

 private:
  SerialPort(int fd, std::optional<termios> saved) : fd_(fd), saved_(saved) {}

  int fd_ = -1;
  std::optional<termios> saved_;
};

// The link's default way to a port.
errors::Result<std::unique_ptr<Port>> OpenSerialPort(const Settings& settings);

}  // namespace modbuslink
