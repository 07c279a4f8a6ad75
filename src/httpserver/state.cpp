#include "state.hpp"

#include <algorithm>

#include "handlers.hpp"

namespace httpserver::detail {

namespace {
// So many connections open at once make a burst; it is over once at most half of its peak are
// left, so that the end is seen while steady clients and idle connections stay open.
constexpr std::size_t kBurstConnections = 8;

bool BurstOver(std::size_t open, std::size_t peak) {
  return peak >= kBurstConnections && open * 2 <= peak && peak - open >= kBurstConnections / 2;
}

HandlerFunc ApplySteps(const std::vector<MiddlewareFunc>& steps, HandlerFunc handler) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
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

void RouteTable::Compose() {
  wrapped_routes.clear();
  for (const auto& route : routes) wrapped_routes.push_back(ApplySteps(steps, route));
  not_found = ApplySteps(steps, NotFoundHandler);
  method_not_allowed = ApplySteps(steps, MethodNotAllowedHandler);
  options = ApplySteps(steps, OptionsHandler);
}

const HandlerFunc& RouteTable::Handler(const RouteMatch& match) const {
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

void LiveConnections::Opened(Session* session) {
  const std::lock_guard lock(mu_);
  open_.insert(session);
  peak_ = std::max(peak_, open_.size());
}

void LiveConnections::Closed(Session* session) {
  bool burst_over = false;
  {
    const std::lock_guard lock(mu_);
    open_.erase(session);
    if (BurstOver(open_.size(), peak_)) {
      burst_over = true;
      peak_ = open_.size();
    }
  }
  if (burst_over && on_burst_over_) on_burst_over_();
}

std::size_t LiveConnections::Count() const {
  const std::lock_guard lock(mu_);
  return open_.size();
}

void LiveConnections::ForEach(const std::function<void(Session&)>& cut) const {
  const std::lock_guard lock(mu_);
  for (Session* session : open_) cut(*session);
}

}  // namespace httpserver::detail
