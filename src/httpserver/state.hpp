// What the server and its connections share: the route table fixed at start, the live
// connections, the request budget and the logs; and the server's own state, which holds them
// with the acceptor.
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
#include <vector>

#include "acceptor.hpp"
#include "banner.hpp"
#include "httpserver/context.hpp"
#include "logger.hpp"
#include "pool.hpp"
#include "router.hpp"

namespace httpserver::detail {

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

// The routes and steps as setup gives them, kept by the server under its start-up lock until
// serving starts.
struct RouteSetup {
  Router router;
  std::vector<HandlerFunc> routes;  // by the index the router returns
  std::vector<MiddlewareFunc> steps;
  ErrorHandlerFunc error_handler;
};

// Every handler wrapped in the steps, fixed once composed: the sessions only read it.
class RouteTable {
 public:
  // Wraps every handler in the steps: the first step added is outermost.
  static RouteTable Compose(const RouteSetup& setup);

  RouteMatch Find(std::string_view method, std::string_view path) const {
    return router_.Find(method, path);
  }
  const HandlerFunc& Handler(const RouteMatch& match) const;
  const ErrorHandlerFunc& ErrorHandler() const { return error_handler_; }

 private:
  RouteTable() = default;

  Router router_;
  std::vector<HandlerFunc> routes_;
  HandlerFunc not_found_;
  HandlerFunc method_not_allowed_;
  HandlerFunc options_;
  ErrorHandlerFunc error_handler_;
};

// The connections open now, so that the end of a burst is seen.
class LiveConnections {
 public:
  void Opened();
  // One connection closed; true when that ends a burst: at most half of the most open at once
  // are left, and many fewer, so that the end is seen while steady clients and idle
  // connections stay open.
  bool CloseEndsBurst();
  std::size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;  // most connections open at once since the last burst ended
};

// Hands freed memory back to the system through the hook, at most once every few seconds: a
// call wanted sooner is made on the timer once the interval is over. Trimming after every
// connection that closes would cost more than the memory is worth.
class MemoryTrim {
 public:
  static constexpr std::chrono::milliseconds kInterval{5000};

  explicit MemoryTrim(std::chrono::milliseconds interval = kInterval) : interval_(interval) {}

  void SetHook(std::function<void()> hook);
  // The loop whose timer defers the calls wanted too soon; until Detach.
  void Attach(boost::asio::io_context& loop);
  void Detach();
  // From any thread, a destructor's too: calls the hook now, or once the interval since the
  // last call is over. A hook that fails, or a deferral that finds no memory, is dropped: the
  // next want makes up for it.
  void Want() noexcept;

 private:
  // Room for the one deferred wait's operation, so that wanting a trim takes no memory from the
  // heap. A second wait while the first is still with the loop (after a Detach) takes the heap.
  class WaitRoom {
   public:
    void* Take(std::size_t bytes);
    void Give(void* block) noexcept;

   private:
    alignas(std::max_align_t) std::byte bytes_[256];
    std::atomic<bool> taken_{false};  // the loop gives it back without the trim's lock
  };
  template <typename T>
  class WaitAllocator;
  struct Call;

  void Defer();

  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  WaitRoom room_;
  std::function<void()> hook_;
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point last_{};  // the epoch: never
  bool deferred_ = false;
};

// What a session uses of the server, and nothing else.
struct SessionView {
  const RouteTable& routes;
  RequestBudget& budget;
  LiveConnections& live;
  MemoryTrim& trim;
  BlockPool& pool;  // the sessions and their waits; outlives them
  const Logger& logger;
  const ConnErrorLog& conn_log;
};

struct State {
  // 32 MiB: room for thirty 1 MiB heads at once, a small part of a host's memory.
  static constexpr std::size_t kRequestBudget = 32u << 20;

  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  // Composes the route table from the setup and gives the view the sessions serve with. Once,
  // under the start-up lock, before serving starts.
  const SessionView& Compose();

  // Setup writes the settings, routes and steps before serving starts, under this lock.
  std::mutex startup;
  RouteSetup setup;
  std::function<void(std::string_view, unsigned short)> on_listening;
  unsigned threads = 0;
  int output = 1;

  Logger logger{std::string(kComponentName)};
  ConnErrorLog conn_log{std::string(kComponentName)};

  RequestBudget budget{kRequestBudget};
  LiveConnections live;
  MemoryTrim trim;
  BlockPool pool;

 private:
  std::optional<RouteTable> routes_;
  std::optional<SessionView> view_;

 public:
  // Last, so that the connections its loops still own end while the rest is intact.
  Acceptor acceptor;
};

}  // namespace httpserver::detail
