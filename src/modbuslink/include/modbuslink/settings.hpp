#pragma once

#include <chrono>
#include <string>

namespace modbuslink {

struct Settings {
  std::string Address;  // device path of the serial line
  int BaudRate = 19200;
  int DataBits = 8;
  int StopBits = 2;
  std::string Parity = "N";                 // "N", "E" or "O"
  std::chrono::milliseconds Timeout{1000};  // per wait for incoming bytes; 0 waits for ever
  bool RS485 = false;  // RS485 mode is not supported; the lines in use are plain RS232/USB
  // Tell late and echoed frames from answers by when they come: after a timeout wait a late
  // answer out and drop it, and fail a frame too early or, after trouble, far outside the
  // meter's known turnaround. Off, every frame is taken as it comes; only to show what this
  // prevents.
  bool WaitOutLateAnswers = true;
};

}  // namespace modbuslink
