// The cadence of the polling loop: a ticker on a fixed grid with a queue of one tick, and a
// cycle that runs its workers side by side on threads kept for the life of the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "errors/errors.hpp"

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

// Long-lived threads, one per job, started once: each cycle runs every job once, each on its
// own thread, and ends when all of them have finished. No thread is created after Start, so a
// host that has run out of threads cannot stop the cycles.
class Workers {
 public:
  using Job = std::function<void()>;

  // Fails with the system's text when a thread cannot be created; none is left running then.
  static errors::Result<std::unique_ptr<Workers>> Start(std::vector<Job> jobs);

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();  // waits for a job under way, then ends the threads

  void RunCycle();

 private:
  explicit Workers(std::vector<Job> jobs) : jobs_(std::move(jobs)) {}
  void Serve(std::size_t job);
  void Stop();

  const std::vector<Job> jobs_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable begun_;     // a cycle was handed out, or the threads are to end
  std::condition_variable finished_;  // the last job of a cycle is done
  std::uint64_t cycle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace polling
