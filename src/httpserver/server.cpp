#include "httpserver/server.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "backoff.hpp"
#include "banner.hpp"
#include "failure.hpp"
#include "handlers.hpp"
#include "session.hpp"
#include "state.hpp"

namespace httpserver {

namespace detail {

namespace {

using error_code = boost::system::error_code;

// Connections accepted in one go before the loop's other work gets its turn.
constexpr int kAcceptsPerTurn = 64;
// Serving loops unless told otherwise, each run by a thread of its own: at least two, so that a
// slow handler never holds every other connection up; few, since a scrape takes well under a
// millisecond of one core and every thread makes the kernel's whole-process statistics that a
// scrape reads dearer.
constexpr unsigned kMinThreads = 2;
constexpr unsigned kMaxThreads = 4;

const errors::Error kServerClosed("http: Server closed");

void WaitToAccept(State& state);

void Backoff(State& state, std::string_view failure) {
  state.accept_delay = NextAcceptDelay(state.accept_delay);
  state.conn_log.Write("http: Accept error: " + std::string(failure) + "; retrying in " +
                       FormatDelay(state.accept_delay));
  state.accept_timer->expires_after(state.accept_delay);
  state.accept_timer->async_wait([&state](const error_code& ec) {
    if (!ec) WaitToAccept(state);
  });
}

// Connections go to the serving loops in turn.
boost::asio::io_context& NextLoop(State& state) {
  state.next_loop = (state.next_loop + 1) % state.loops.size();
  return *state.loops[state.next_loop];
}

void AcceptPending(State& state) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    auto accepted = state.listener->Accept(NextLoop(state));
    if (accepted) {
      state.accept_delay = std::chrono::milliseconds{0};
      try {
        Serve(state, std::move(*accepted));
      } catch (...) {
        // Out of memory for one more connection: it closes, accepting goes on.
        state.conn_log.Write("http: panic accepting: " + DescribeCurrentException());
      }
      continue;
    }
    const int errnum = accepted.error().Errno();
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) break;
    if (errnum == EINTR || errnum == ECONNABORTED) continue;
    if (!IsTemporaryAcceptError(errnum)) {
      state.failure = accepted.error();
      state.accept_loop.stop();
      return;
    }
    return Backoff(state, accepted.error().Text());
  }
  WaitToAccept(state);
}

void WaitToAccept(State& state) {
  state.listener->Acceptor().async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                                        [&state](const error_code& ec) {
                                          if (!ec) AcceptPending(state);
                                        });
}

// Runs a loop until it is stopped. A failure escaping a handler is logged and the loop goes
// on: it must not take a thread, and the connections it carries, with it.
void RunLoop(State& state, boost::asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      state.conn_log.Write("http: panic on the event loop: " + DescribeCurrentException());
    }
  }
}

unsigned ServingLoops(const State& state) {
  if (state.threads != 0) return state.threads;
  return std::clamp(std::thread::hardware_concurrency(), kMinThreads, kMaxThreads);
}

// Serves on every loop, each with a thread of its own, and accepts on the calling thread until
// accepting ends.
void RunLoops(State& state) {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<Guard> guards;  // a loop without connections waits for them
  std::vector<std::thread> threads;
  for (const auto& loop : state.loops) {
    guards.emplace_back(loop->get_executor());
    threads.emplace_back([&state, &loop = *loop] { RunLoop(state, loop); });
  }
  RunLoop(state, state.accept_loop);
  for (const auto& loop : state.loops) loop->stop();
  for (auto& thread : threads) thread.join();
}

HandlerFunc ApplySteps(const std::vector<MiddlewareFunc>& steps, HandlerFunc handler) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

void Compose(State& state) {
  state.wrapped_routes.clear();
  for (const auto& route : state.routes)
    state.wrapped_routes.push_back(ApplySteps(state.steps, route));
  state.not_found = ApplySteps(state.steps, NotFoundHandler);
  state.method_not_allowed = ApplySteps(state.steps, MethodNotAllowedHandler);
  state.options = ApplySteps(state.steps, OptionsHandler);
}

}  // namespace
}  // namespace detail

Server::Server() : state_(std::make_shared<detail::State>()) {
  state_->error_handler = detail::DefaultErrorHandler;
}

Server::~Server() = default;

void Server::Use(MiddlewareFunc step) {
  const std::lock_guard lock(state_->startup);
  state_->steps.push_back(std::move(step));
}

void Server::GET(std::string_view path, HandlerFunc handler) {
  Add("GET", path, std::move(handler));
}

void Server::Add(std::string_view method, std::string_view path, HandlerFunc handler) {
  const std::lock_guard lock(state_->startup);
  if (!state_->router.Add(method, path, state_->routes.size())) {
    std::fputs(("httpserver: no routes for method " + std::string(method) + "\n").c_str(), stderr);
    std::abort();
  }
  state_->routes.push_back(std::move(handler));
}

void Server::SetOutput(int fd) {
  const std::lock_guard lock(state_->startup);
  state_->output = fd;
  state_->logger.SetOutput(fd);
  state_->conn_log.SetOutput(fd);
}

void Server::OnListening(std::function<void(std::string_view, unsigned short)> hook) {
  const std::lock_guard lock(state_->startup);
  state_->on_listening = std::move(hook);
}

void Server::OnBurstOver(std::function<void()> hook) {
  const std::lock_guard lock(state_->startup);
  state_->on_burst_over = std::move(hook);
}

void Server::SetThreads(unsigned threads) {
  const std::lock_guard lock(state_->startup);
  state_->threads = threads;
}

errors::Error Server::Start(std::string_view address) {
  detail::State& state = *state_;
  std::unique_lock lock(state.startup);
  state.logger.SetOutput(state.output);
  state.conn_log.SetOutput(state.output);
  const bool colour = IsTerminal(state.output);
  detail::Compose(state);
  WriteOut(state.output, Banner(colour));

  auto listener = detail::Listener::Listen(state.accept_loop, address);
  if (!listener) return listener.error();
  {
    const std::lock_guard live(state.live_mu);
    if (state.stopping) return detail::kServerClosed;
    state.listener.emplace(std::move(*listener));
    state.accept_timer.emplace(state.accept_loop);
    for (unsigned i = detail::ServingLoops(state); i > 0; --i) {
      state.loops.push_back(std::make_unique<boost::asio::io_context>(1));
    }
    state.serving = true;
  }
  const std::string bound = state.listener->Address();
  WriteOut(state.output, StartedLine(bound, colour));
  const auto hook = state.on_listening;
  lock.unlock();

  if (hook) hook(bound, state.listener->Port());
  detail::WaitToAccept(state);
  detail::RunLoops(state);

  const std::lock_guard live(state.live_mu);
  for (detail::Session* session : state.live) detail::Cut(*session);
  state.listener.reset();
  state.serving = false;
  state.live_cv.notify_all();
  return state.failure ? *state.failure : detail::kServerClosed;
}

void Server::Stop() {
  detail::State& state = *state_;
  std::unique_lock lock(state.live_mu);
  state.stopping = true;
  state.accept_loop.stop();
  state.live_cv.wait(lock, [&] { return !state.serving; });
}

const Logger& Server::ServerLogger() const {
  return state_->logger;
}

std::size_t Server::HeldRequestBytes() const {
  return state_->budget.Held();
}

std::size_t Server::Connections() const {
  const std::lock_guard lock(state_->live_mu);
  return state_->live.size();
}

}  // namespace httpserver
