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
  // After a timeout, give a late answer up to one more Timeout to arrive and drop it, so that
  // it never passes for the answer to the next request. Off only to show what it prevents.
  bool WaitOutLateAnswers = true;
};

}  // namespace modbuslink
