// The Modbus RTU master on one serial line. The line is opened by Connect and closed again only
// after a failed write; the next transaction then opens it anew.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "modbuslink/settings.hpp"

namespace modbuslink {

class Clock;
class Port;

// Opens the line the settings name; the default opens the serial device.
using PortFactory = std::function<errors::Result<std::unique_ptr<Port>>(const Settings&)>;

class Link {
 public:
  // Opens nothing. The line is the serial device, timed by the host's monotonic clock.
  explicit Link(Settings settings);
  Link(Settings settings, PortFactory open, Clock& clock);
  ~Link();

  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Opens the line unless it is open already.
  errors::Status Connect();

  // One Read Input Registers transaction; yields 2 × quantity bytes, registers high byte first.
  errors::Result<std::vector<std::uint8_t>> ReadInputRegisters(std::uint8_t slave,
                                                               std::uint16_t address,
                                                               std::uint16_t quantity);

 private:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using Registers = errors::Result<std::vector<std::uint8_t>>;

  // What the link has learnt of its meter's timing since the line was opened. An answer names
  // no register, so only when its bytes came can tell it from an earlier request's.
  struct Timing {
    // From the request written to the first byte, over answers not preceded by trouble.
    struct Band {
      Duration shortest;
      Duration longest;
    };
    std::optional<Band> turnaround;
    Duration lateness{};    // the longest a late frame has come after its request
    bool troubled = false;  // the last transaction ended without a timely, whole frame
    int silentRun = 0;      // timeouts in a row without one byte from the meter
    int earlyAlone = 0;     // early frames in a row that nothing followed
    // Bytes of answers to requests sent that have not come yet (a copy counts for nothing).
    std::size_t owed = 0;
    std::optional<TimePoint> lastSent;
    Duration fixedWait{};                 // of the transaction under way
    std::vector<std::uint8_t> lastFrame;  // what the last transaction read, to know a copy of it
  };

  errors::Status OpenIfClosed();
  // Decides on the outcome by when its bytes came; `first` is when the first byte was read.
  Registers Judge(Registers result, std::span<const std::uint8_t> frame, bool whole, TimePoint sent,
                  std::optional<TimePoint> first);
  bool Early(Duration turnaround) const;
  bool Stale(Duration turnaround) const;
  Registers DropStale(TimePoint sent, TimePoint first, Duration turnaround, bool copy);
  void AfterTimeout(TimePoint sent, bool heard);
  TimePoint WaitOutUntil(TimePoint sent) const;
  void Learn(Duration turnaround);
  // Drops what the line brings until it rests, waiting up to `deadline` for a first byte, and
  // while answers are owed, for them; yields when the first byte came, if any did.
  std::optional<TimePoint> Settle(TimePoint deadline);

  const Settings settings_;
  const PortFactory open_;
  Clock& clock_;
  std::mutex mutex_;  // one transaction at a time, from the open test to the last read
  std::unique_ptr<Port> port_;
  Timing timing_;
};

}  // namespace modbuslink
