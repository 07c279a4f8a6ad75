#include "httpserver/server.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backoff.hpp"
#include "banner.hpp"
#include "descriptors.hpp"
#include "failure.hpp"
#include "handlers.hpp"
#include "listener.hpp"
#include "session.hpp"
#include "state.hpp"

namespace httpserver {

namespace detail {

// A serving loop, run by a thread of its own. Its reactor (an epoll set with a timer and a
// wake-up descriptor) is made with its first I/O object: the timer makes it with the loop, at
// start-up, so that no connection has to later, when the descriptors may have run out.
struct ServingLoop {
  boost::asio::io_context context{1};
  boost::asio::steady_timer reactor_made{context};
};

// The listener, the loops that carry the connections and the state of accepting.
struct Acceptor {
  // The loops before the sockets and timer that use them.
  boost::asio::io_context accept_loop{1};
  std::vector<std::unique_ptr<ServingLoop>> loops;
  std::size_t next_loop = 0;
  std::optional<Listener> listener;
  std::optional<boost::asio::steady_timer> timer;
  std::chrono::milliseconds delay{0};
  std::optional<DescriptorRoom> room;
  bool waiting = false;                  // a wait for the listener or the back-off timer is pending
  std::optional<errors::Error> failure;  // the accept failure that ended serving

  std::mutex mu;  // stopping and serving, for Stop
  std::condition_variable cv;
  bool stopping = false;
  bool serving = false;
};

State::State() : acceptor(std::make_unique<Acceptor>()) {}
State::~State() = default;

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

// Waits before accepting again; the connections waiting meanwhile stay in the listen queue.
void Backoff(State& state, std::string_view failure) {
  Acceptor& a = *state.acceptor;
  a.delay = NextAcceptDelay(a.delay);
  state.conn_log.Write("http: Accept error: " + std::string(failure) + "; retrying in " +
                       FormatDelay(a.delay));
  a.timer->expires_after(a.delay);
  a.timer->async_wait([&state](const error_code& ec) {
    state.acceptor->waiting = false;
    if (!ec) WaitToAccept(state);
  });
  a.waiting = true;
}

// Connections take the serving loops in turn.
boost::asio::io_context& NextLoop(Acceptor& a) {
  a.next_loop = (a.next_loop + 1) % a.loops.size();
  return a.loops[a.next_loop]->context;
}

// A connection that cannot be set up is closed and only written down: the next one may well
// succeed, and the listener is fine.
void SetUp(State& state, Accepted connection) {
  Acceptor& a = *state.acceptor;
  std::string cause;
  try {
    auto socket = a.listener->Adopt(NextLoop(a), connection);
    if (socket) return Serve(state, std::move(*socket));
    cause = socket.error().Text();
  } catch (...) {
    cause = DescribeCurrentException();
  }
  state.conn_log.Write("http: connection from " + connection.Peer() + " not served: " + cause);
}

void AcceptPending(State& state) {
  Acceptor& a = *state.acceptor;
  std::size_t room = a.room->Now(state.live.Count());
  for (int i = 0; i < kAcceptsPerTurn; ++i, --room) {
    // At the reserve nothing is accepted, so that the waiting connections are not reset.
    if (room == 0) return Backoff(state, a.listener->AcceptError(EMFILE).Text());
    auto accepted = a.listener->Accept();
    if (accepted) {
      a.delay = std::chrono::milliseconds{0};
      SetUp(state, std::move(*accepted));
      continue;
    }
    const int errnum = accepted.error().Errno();
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) break;
    if (errnum == EINTR || errnum == ECONNABORTED) continue;
    if (!IsTemporaryAcceptError(errnum)) {
      a.failure = accepted.error();
      a.accept_loop.stop();
      return;
    }
    return Backoff(state, accepted.error().Text());
  }
  WaitToAccept(state);
}

void WaitToAccept(State& state) {
  state.acceptor->listener->Acceptor().async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                                                  [&state](const error_code& ec) {
                                                    state.acceptor->waiting = false;
                                                    if (!ec) AcceptPending(state);
                                                  });
  state.acceptor->waiting = true;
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

// The same for the accept loop, which also backs off and accepts again when the failure (no
// memory left, most likely) came before its next wait was armed: its guard keeps the loop
// running, which would otherwise wait for ever.
void RunAcceptLoop(State& state) {
  Acceptor& a = *state.acceptor;
  for (std::string failure;;) {
    try {
      if (!a.waiting) Backoff(state, "accept tcp " + a.listener->Address() + ": " + failure);
      a.accept_loop.run();
      return;
    } catch (...) {
      failure = DescribeCurrentException();
      state.conn_log.Write("http: panic on the event loop: " + failure);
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
  Acceptor& a = *state.acceptor;
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // A loop without connections waits for them; accepting ends only when it is stopped.
  std::vector<Guard> guards{Guard(a.accept_loop.get_executor())};
  std::vector<std::thread> threads;
  for (const auto& loop : a.loops) {
    guards.emplace_back(loop->context.get_executor());
    threads.emplace_back([&state, &loop = loop->context] { RunLoop(state, loop); });
  }
  RunAcceptLoop(state);
  for (const auto& loop : a.loops) loop->context.stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace detail

Server::Server() : state_(std::make_shared<detail::State>()) {
  state_->table.error_handler = detail::DefaultErrorHandler;
}

Server::~Server() = default;

void Server::Use(MiddlewareFunc step) {
  const std::lock_guard lock(state_->startup);
  state_->table.steps.push_back(std::move(step));
}

void Server::GET(std::string_view path, HandlerFunc handler) {
  Add("GET", path, std::move(handler));
}

void Server::Add(std::string_view method, std::string_view path, HandlerFunc handler) {
  const std::lock_guard lock(state_->startup);
  detail::RouteTable& table = state_->table;
  if (!table.router.Add(method, path, table.routes.size())) {
    errors::Misuse("httpserver: no routes for method " + std::string(method));
  }
  table.routes.push_back(std::move(handler));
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

void Server::OnMemoryFreed(std::function<void()> hook) {
  const std::lock_guard lock(state_->startup);
  // The pool's kept slabs go back with the heap's freed memory, on the same schedule.
  state_->trim.SetHook([&pool = state_->pool, hook = std::move(hook)] {
    pool.Trim();
    if (hook) hook();
  });
}

void Server::SetThreads(unsigned threads) {
  const std::lock_guard lock(state_->startup);
  state_->threads = threads;
}

errors::Error Server::Start(std::string_view address) {
  detail::State& state = *state_;
  detail::Acceptor& a = *state.acceptor;
  std::unique_lock lock(state.startup);
  state.logger.SetOutput(state.output);
  state.conn_log.SetOutput(state.output);
  const bool colour = IsTerminal(state.output);
  state.table.Compose();
  WriteOut(state.output, Banner(colour));

  auto listener = detail::Listener::Listen(a.accept_loop, address);
  if (!listener) return listener.error();
  {
    const std::lock_guard serving(a.mu);
    if (a.stopping) return detail::kServerClosed;
    a.listener.emplace(std::move(*listener));
    a.timer.emplace(a.accept_loop);
    for (unsigned i = detail::ServingLoops(state); i > 0; --i) {
      a.loops.push_back(std::make_unique<detail::ServingLoop>());
    }
    a.room.emplace();
    state.trim.Attach(a.accept_loop);
    a.serving = true;
  }
  const std::string bound = a.listener->Address();
  WriteOut(state.output, StartedLine(bound, colour));
  const auto hook = state.on_listening;
  lock.unlock();

  if (hook) hook(bound, a.listener->Port());
  detail::WaitToAccept(state);
  detail::RunLoops(state);

  // The sessions end with the handlers their loops still hold, and give their budget back.
  a.loops.clear();
  state.trim.Detach();
  a.timer.reset();
  a.listener.reset();
  const std::lock_guard serving(a.mu);
  a.serving = false;
  a.cv.notify_all();
  return a.failure ? *a.failure : detail::kServerClosed;
}

void Server::Stop() {
  detail::Acceptor& a = *state_->acceptor;
  std::unique_lock lock(a.mu);
  a.stopping = true;
  a.accept_loop.stop();
  a.cv.wait(lock, [&] { return !a.serving; });
}

const Logger& Server::ServerLogger() const {
  return state_->logger;
}

std::size_t Server::HeldRequestBytes() const {
  return state_->budget.Held();
}

std::size_t Server::Connections() const {
  return state_->live.Count();
}

}  // namespace httpserver
