#include "state.hpp"

namespace httpserver::detail {

namespace {
// So many connections open at once make a burst; it is over once at most half of its peak are
// left, so that the end is seen while steady clients and idle connections stay open.
constexpr std::size_t kBurstConnections = 8;

bool BurstOver(std::size_t open, std::size_t peak) {
  return peak >= kBurstConnections && open * 2 <= peak && peak - open >= kBurstConnections / 2;
}
}  // namespace

bool RequestBudget::Move(std::size_t held, std::size_t wanted) {
  const std::size_t from = Charged(held);
  const std::size_t to = Charged(wanted);
  if (to <= from) {
    held_.fetch_sub(from - to, std::memory_order_relaxed);
    return true;
  }
  std::size_t now = held_.load(std::memory_order_relaxed);
  do {
    if (now + (to - from) > limit_) return false;
  } while (!held_.compare_exchange_weak(now, now + (to - from), std::memory_order_relaxed));
  return true;
}

const HandlerFunc& State::Handler(const RouteMatch& match) const {
  switch (match.kind) {
    case RouteKind::Route:
      return wrapped_routes[match.handler];
    case RouteKind::Options:
      return options;
    case RouteKind::MethodNotAllowed:
      return method_not_allowed;
    case RouteKind::NotFound:
      break;
  }
  return not_found;
}

void State::Opened(Session* session) {
  const std::lock_guard lock(live_mu);
  live.insert(session);
  peak = std::max(peak, live.size());
}

void State::Closed(Session* session) {
  bool burst_over = false;
  {
    const std::lock_guard lock(live_mu);
    live.erase(session);
    if (BurstOver(live.size(), peak)) {
      burst_over = true;
      peak = live.size();
    }
  }
  if (burst_over && on_burst_over) on_burst_over();
}

}  // namespace httpserver::detail
