#include "polling/polling.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace polling {

Ticker::Ticker(Clock::duration period)
    : period_(period), origin_(Clock::now()), next_due_(origin_ + period) {}

Ticker::Clock::time_point Ticker::GridPointAfter(Clock::time_point t) const {
  const auto elapsed = t - origin_;
  return origin_ + (elapsed / period_ + 1) * period_;
}

void Ticker::Wait() {
  const auto now = Clock::now();
  if (now < next_due_) {
    std::this_thread::sleep_until(next_due_);
    // A wake-up later than a whole period skips the grid points it missed.
    next_due_ = GridPointAfter(std::max(Clock::now(), next_due_));
    return;
  }
  // A tick fell due while the caller was busy: it is in the queue and taken at once; every
  // grid point up to now found the queue full and was dropped.
  next_due_ = GridPointAfter(now);
}

void RunConcurrently(std::span<const std::function<void()>> workers) {
  std::vector<std::jthread> threads;
  threads.reserve(workers.size());
  for (const auto& work : workers) threads.emplace_back(work);
}  // the jthreads join here

}  // namespace polling
