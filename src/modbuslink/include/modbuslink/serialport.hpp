// The Linux serial line under a link: raw mode, non-blocking descriptor, all waiting done here
// with a timeout per wait.
#pragma once

#include <termios.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "errors/errors.hpp"
#include "modbuslink/protocol.hpp"
#include "modbuslink/settings.hpp"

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

  // Puts back the settings found at opening; a failure is reported on standard error only.
  void RestoreSettings();

  // Discards what the device's input holds, then writes the frame.
  errors::Status Send(std::span<const std::uint8_t> frame) override;
  errors::Status WaitReadable() override;
  // True once bytes can be read, false when none came by the deadline (max: none).
  errors::Result<bool> WaitReadableUntil(std::chrono::steady_clock::time_point deadline) const;
  errors::Result<std::size_t> Read(std::span<std::uint8_t> into) override;

  int Descriptor() const { return fd_; }

 private:
  SerialPort(int fd, std::optional<termios> saved, std::chrono::milliseconds timeout)
      : fd_(fd), saved_(saved), timeout_(timeout) {}

  int fd_ = -1;
  std::optional<termios> saved_;
  std::chrono::milliseconds timeout_;
};

}  // namespace modbuslink
