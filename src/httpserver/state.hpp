// What the server and its connections share: the route table fixed at start, the live
// connections, the request budget and the logs. The acceptor, with the loops and the listener,
// is the server's own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "banner.hpp"
#include "httpserver/context.hpp"
#include "logger.hpp"
#include "router.hpp"

namespace httpserver::detail {

class Session;

// Request bytes held across every connection, past the small part each may hold for free. A
// read that would take the total past the budget is refused instead.
class RequestBudget {
 public:
  // Each connection's free part: an ordinary request head, read and parsed, fits in it many
  // times over.
  static constexpr std::size_t kFreePerConnection = 8 * 1024;

  explicit RequestBudget(std::size_t limit) : limit_(limit) {}

  // Moves a connection's charge from held to wanted bytes; false, leaving it as it was, when
  // the growth would go past the budget.
  bool Move(std::size_t held, std::size_t wanted);
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  static std::size_t Charged(std::size_t bytes) {
    return bytes > kFreePerConnection ? bytes - kFreePerConnection : 0;
  }
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The routes and steps as setup gave them, and every handler wrapped in the steps once
// serving starts; the request path only reads it.
struct RouteTable {
  Router router;
  std::vector<HandlerFunc> routes;  // by the index the router returns
  std::vector<MiddlewareFunc> steps;
  ErrorHandlerFunc error_handler;

  std::vector<HandlerFunc> wrapped_routes;
  HandlerFunc not_found;
  HandlerFunc method_not_allowed;
  HandlerFunc options;

  // Wraps every handler in the steps: the first step added is outermost.
  void Compose();
  const HandlerFunc& Handler(const RouteMatch& match) const;
};

// Open connections, so that the end of a burst is seen and Stop can cut them.
class LiveConnections {
 public:
  void OnBurstOver(std::function<void()> hook) { on_burst_over_ = std::move(hook); }

  void Opened(Session* session);
  void Closed(Session* session);
  std::size_t Count() const;
  // Calls cut on every open connection, under the lock.
  void ForEach(const std::function<void(Session&)>& cut) const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<Session*> open_;
  std::size_t peak_ = 0;  // most connections open at once since the last burst ended
  std::function<void()> on_burst_over_;
};

struct Acceptor;

struct State {
  // 32 MiB: room for thirty 1 MiB heads at once, a small part of a host's memory.
  static constexpr std::size_t kRequestBudget = 32u << 20;

  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // Setup writes the settings, routes and steps before serving starts, under this lock.
  std::mutex startup;
  RouteTable table;
  std::function<void(std::string_view, unsigned short)> on_listening;
  unsigned threads = 0;
  int output = 1;

  Logger logger{std::string(kComponentName)};
  ConnErrorLog conn_log{std::string(kComponentName)};

  RequestBudget budget{kRequestBudget};
  LiveConnections live;

  // Last, so that the connections its loops still own end while the rest is intact.
  std::unique_ptr<Acceptor> acceptor;
};

}  // namespace httpserver::detail
