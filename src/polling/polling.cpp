#include "polling/polling.hpp"

#include <algorithm>
#include <system_error>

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

errors::Result<std::unique_ptr<Workers>> Workers::Start(std::vector<Job> jobs) {
  std::unique_ptr<Workers> workers(new Workers(std::move(jobs)));
  workers->threads_.reserve(workers->jobs_.size());
  for (std::size_t i = 0; i < workers->jobs_.size(); ++i) {
    try {
      workers->threads_.emplace_back(&Workers::Serve, workers.get(), i);
    } catch (const std::system_error& e) {
      workers->Stop();
      return std::unexpected(errors::FromErrno(e.code().value()));
    }
  }
  return workers;
}

Workers::~Workers() {
  Stop();
}

void Workers::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  begun_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void Workers::RunCycle() {
  std::unique_lock lock(mutex_);
  running_ = jobs_.size();
  ++cycle_;
  begun_.notify_all();
  finished_.wait(lock, [this] { return running_ == 0; });
}

void Workers::Serve(std::size_t job) {
  std::uint64_t done = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    begun_.wait(lock, [&] { return stopping_ || cycle_ != done; });
    if (stopping_) return;
    done = cycle_;
    lock.unlock();
    jobs_[job]();
    lock.lock();
    if (--running_ == 0) finished_.notify_one();
  }
}

}  // namespace polling
