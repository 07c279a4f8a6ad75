// The seam under a link: the line it talks over and the clock it keeps time by. The link's whole
// timing goes through these two, so that it can run against a scripted line in virtual time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "errors/errors.hpp"

namespace modbuslink {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Returns no earlier than `deadline`, whatever signals come meanwhile.
  virtual void SleepUntil(TimePoint deadline) = 0;
};

// The monotonic clock of the host; stateless, shared by every link.
Clock& SystemClock();

class Port {
 public:
  virtual ~Port() = default;
  // Discards what the device's input holds.
  virtual void Flush() = 0;
  // The whole frame in one write.
  virtual errors::Status Write(std::span<const std::uint8_t> frame) = 0;
  // True once bytes can be read, false when none came by the deadline (TimePoint::max(): none
  // ever does). A signal does not end the wait.
  virtual errors::Result<bool> WaitReadableUntil(TimePoint deadline) = 0;
  // Takes what has arrived, at most into.size() bytes, without waiting. 0 means no byte is in,
  // or, right after a wait said there were, that the device has gone away: a terminal in raw
  // mode reports both alike.
  virtual errors::Result<std::size_t> Read(std::span<std::uint8_t> into) = 0;
  // Puts back the line settings found at opening, before the port is dropped after a failed
  // write; a failure is reported on standard error only.
  virtual void RestoreSettings() = 0;
};

}  // namespace modbuslink
