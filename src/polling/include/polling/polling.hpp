// The cadence of the polling loop: a ticker on a fixed grid with a queue of one tick, and a
// cycle that runs its workers side by side.
#pragma once

#include <chrono>
#include <functional>
#include <span>

namespace polling {

// Ticks fall due at T0 + period, T0 + 2 period, ... where T0 is the construction time. A due
// tick waits in a queue of one; further ticks that fall due while one is queued are dropped,
// so missed grid points are never made up.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period);

  // Takes one tick, waiting until one is due.
  void Wait();

  Clock::time_point Origin() const { return origin_; }

 private:
  // The first grid point strictly after t.
  Clock::time_point GridPointAfter(Clock::time_point t) const;

  Clock::duration period_;
  Clock::time_point origin_;
  Clock::time_point next_due_;
};

// Runs every worker on a thread of its own and returns once all of them have finished.
void RunConcurrently(std::span<const std::function<void()>> workers);

}  // namespace polling
