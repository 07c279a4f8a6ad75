// What the server and its connections share. Setup writes the routes and steps before serving
// starts, under the start-up lock; the request path only reads them.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "banner.hpp"
#include "httpserver/context.hpp"
#include "listener.hpp"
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

struct State {
  // 32 MiB: room for thirty 1 MiB heads at once, a small part of a host's memory.
  static constexpr std::size_t kRequestBudget = 32u << 20;

  std::mutex startup;
  Router router;
  std::vector<HandlerFunc> routes;  // by the index the router returns
  std::vector<MiddlewareFunc> steps;
  std::function<void(std::string_view, unsigned short)> on_listening;
  std::function<void()> on_burst_over;
  unsigned threads = 0;

  // Every handler wrapped in the steps, fixed when serving starts.
  std::vector<HandlerFunc> wrapped_routes;
  HandlerFunc not_found;
  HandlerFunc method_not_allowed;
  HandlerFunc options;
  ErrorHandlerFunc error_handler;

  Logger logger{std::string(kComponentName)};
  ConnErrorLog conn_log{std::string(kComponentName)};
  int output = 1;

  RequestBudget budget{kRequestBudget};
  std::optional<errors::Error> failure;  // the accept failure that ended serving

  // Open connections, so that the end of a burst is seen and Stop can cut them.
  std::mutex live_mu;
  std::condition_variable live_cv;
  std::unordered_set<Session*> live;
  std::size_t peak = 0;  // most connections open at once since the last burst ended
  bool stopping = false;
  bool serving = false;

  // Last, so that the connections their handlers still own end while the rest is intact; the
  // loops before the sockets and timer that use them.
  boost::asio::io_context accept_loop{1};
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;  // one serving thread each
  std::size_t next_loop = 0;
  std::optional<Listener> listener;
  std::optional<boost::asio::steady_timer> accept_timer;
  std::chrono::milliseconds accept_delay{0};

  const HandlerFunc& Handler(const RouteMatch& match) const;
  void Opened(Session* session);
  void Closed(Session* session);
};

}  // namespace httpserver::detail
