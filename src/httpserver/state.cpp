#include "state.hpp"

#include <algorithm>

#include "errorhandler.hpp"

namespace httpserver::detail {

namespace {
// So many connections open at once make a burst.
constexpr std::size_t kBurstConnections = 8;

// A peak of 20 is over once 10 are open; a peak of 7 never counts.
bool BurstOver(std::size_t open, std::size_t peak) {
  return peak >= kBurstConnections && open * 2 <= peak && peak - open >= kBurstConnections / 2;
}

// Wraps from the last step to the first, so the first one added ends up outermost.
HandlerFunc ApplySteps(const std::vector<MiddlewareFunc>& steps, HandlerFunc handler) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}
}  // namespace

// held must be the amount last granted, or the total drifts. Shrinking always succeeds; growth is
// granted whole or refused with nothing changed.
bool RequestBudget::Move(std::size_t held, std::size_t wanted) {
  const std::size_t from = Charged(held);
  const std::size_t to = Charged(wanted);
  if (to <= from) {
    held_.fetch_sub(from - to, std::memory_order_relaxed);
    return true;
  }
  std::size_t now = held_.load(std::memory_order_relaxed);
  // A failed exchange reloads now, so the limit is checked again against the current total.
  do {
    if (now + (to - from) > limit_) return false;
  } while (!held_.compare_exchange_weak(now, now + (to - from), std::memory_order_relaxed));
  return true;
}

RouteTable RouteTable::Compose(const RouteSetup& setup) {
  RouteTable table;
  table.router_ = setup.router;
  for (const auto& route : setup.routes) table.routes_.push_back(ApplySteps(setup.steps, route));
  table.not_found_ = ApplySteps(setup.steps, NotFoundHandler);
  table.method_not_allowed_ = ApplySteps(setup.steps, MethodNotAllowedHandler);
  table.options_ = ApplySteps(setup.steps, OptionsHandler);
  table.error_handler_ = setup.error_handler;
  return table;
}

const HandlerFunc& RouteTable::Handler(const RouteMatch& match) const {
  switch (match.kind) {
    case RouteKind::Route:
      return routes_[match.handler];
    case RouteKind::Options:
      return options_;
    case RouteKind::MethodNotAllowed:
      return method_not_allowed_;
    case RouteKind::NotFound:
      break;
  }
  return not_found_;
}

void LiveConnections::Opened() {
  const std::lock_guard lock(mu_);
  peak_ = std::max(peak_, ++open_);
}

bool LiveConnections::CloseEndsBurst() {
  const std::lock_guard lock(mu_);
  --open_;
  if (!BurstOver(open_, peak_)) return false;
  peak_ = open_;
  return true;
}

std::size_t LiveConnections::Count() const {
  const std::lock_guard lock(mu_);
  return open_;
}

State::State() {
  setup.error_handler = DefaultErrorHandler;
}

State::~State() = default;

const SessionView& State::Compose() {
  routes_.emplace(RouteTable::Compose(setup));
  return view_.emplace(SessionView{*routes_, budget, live, trim, pool, logger, conn_log});
}

void* MemoryTrim::WaitRoom::Take(std::size_t bytes) {
  if (bytes > sizeof bytes_ || taken_.exchange(true)) return ::operator new(bytes);
  return bytes_;
}

void MemoryTrim::WaitRoom::Give(void* block) noexcept {
  if (block == bytes_) {
    taken_.store(false);
  } else {
    ::operator delete(block);
  }
}

// Gives the timer's wait the trim's own room. The loop releases it before it calls the handler.
template <typename T>
class MemoryTrim::WaitAllocator {
 public:
  using value_type = T;

  explicit WaitAllocator(WaitRoom& room) noexcept : room_(&room) {}
  template <typename U>
  WaitAllocator(const WaitAllocator<U>& other) noexcept : room_(other.room_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(room_->Take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { room_->Give(p); }
  template <typename U>
  bool operator==(const WaitAllocator<U>& other) const noexcept {
    return room_ == other.room_;
  }

 private:
  template <typename U>
  friend class WaitAllocator;
  WaitRoom* room_;
};

// The deferred call, its operation in the trim's own room.
struct MemoryTrim::Call {
  using allocator_type = WaitAllocator<char>;
  allocator_type get_allocator() const noexcept { return allocator_type(trim->room_); }
  void operator()(const boost::system::error_code& ec) const {
    if (ec) return;
    {
      const std::lock_guard later(trim->mu_);
      trim->deferred_ = false;
      trim->last_ = std::chrono::steady_clock::now();
    }
    trim->hook_();
  }
  MemoryTrim* trim;
};

void MemoryTrim::SetHook(std::function<void()> hook) {
  const std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void MemoryTrim::Attach(boost::asio::io_context& loop) {
  const std::lock_guard lock(mu_);
  timer_.emplace(loop);
  // A first wait, cancelled at once, makes the loop's timer queue take its room now rather than
  // in a Want.
  timer_->async_wait(Call{this});
  timer_->cancel();
}

void MemoryTrim::Detach() {
  const std::lock_guard lock(mu_);
  timer_.reset();
  // The cancelled wait returns early without clearing this, which would block later deferred runs.
  deferred_ = false;
}

void MemoryTrim::Want() noexcept {
  try {
    std::unique_lock lock(mu_);
    if (!hook_ || deferred_) return;
    const auto now = std::chrono::steady_clock::now();
    if (last_ == std::chrono::steady_clock::time_point{} || now - last_ >= interval_) {
      last_ = now;
      lock.unlock();
      hook_();
      return;
    }
    if (timer_) Defer();
  } catch (...) {
    const std::lock_guard lock(mu_);
    deferred_ = false;
  }
}

// Under the lock, with a timer.
void MemoryTrim::Defer() {
  deferred_ = true;
  timer_->expires_at(last_ + interval_);
  timer_->async_wait(Call{this});
}

}  // namespace httpserver::detail
