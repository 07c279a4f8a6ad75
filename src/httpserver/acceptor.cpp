#include "acceptor.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <thread>

#include "backoff.hpp"
#include "httpserver/recover.hpp"
#include "session.hpp"
#include "state.hpp"

namespace httpserver::detail {

namespace {

using error_code = boost::system::error_code;

// Connections accepted in one go before the loop's other work gets its turn.
constexpr int kAcceptsPerTurn = 64;

const errors::Error kServerClosed("http: Server closed");

}  // namespace

// A serving loop, run by a thread of its own. Its reactor (an epoll set with a timer and a
// wake-up descriptor) is made with its first I/O object: the timer makes it with the loop, at
// start-up, so that no connection has to later, when the descriptors may have run out.
struct Acceptor::ServingLoop {
  boost::asio::io_context context{1};
  boost::asio::steady_timer reactor_made{context};
};

Acceptor::Acceptor() = default;
Acceptor::~Acceptor() = default;

// The epoll sets (each with its wake-up descriptor) are all made here, before the listener:
// one that cannot be made ends the run before it serves, with the listen error's form.
errors::Status Acceptor::Start(std::string_view address, unsigned loops, const SessionView& view) {
  const auto release = [&](errors::Error error) {
    loops_.clear();
    probe_.reset();
    return std::unexpected(std::move(error));
  };
  const auto no_epoll_set = [&](int errnum) {
    return release(errors::Error("listen tcp " + std::string(address) +
                                 ": epoll_create1: " + errors::Describe(errnum)));
  };
  try {
    boost::asio::steady_timer reactor_made(accept_loop_);
    for (; loops > 0; --loops) loops_.push_back(std::make_unique<ServingLoop>());
  } catch (const boost::system::system_error& e) {
    return no_epoll_set(e.code().value());
  }
  probe_.emplace();
  if (const int errnum = probe_->CreateErrno(); errnum != 0) return no_epoll_set(errnum);

  auto listener = Listener::Listen(accept_loop_, address);
  if (!listener) return release(listener.error());
  const std::lock_guard lock(mu_);
  if (stopping_) return release(kServerClosed);
  view_ = &view;
  listener_.emplace(std::move(*listener));
  timer_.emplace(accept_loop_);
  room_.emplace();
  view.trim.Attach(accept_loop_);
  serving_ = true;
  return {};
}

std::string Acceptor::Address() const {
  return listener_->Address();
}

unsigned short Acceptor::Port() const {
  return listener_->Port();
}

errors::Error Acceptor::Run() {
  WaitToAccept();
  RunLoops();
  // The sessions end with the handlers their loops still hold, and give their budget back.
  loops_.clear();
  pending_.reset();
  view_->trim.Detach();
  timer_.reset();
  listener_.reset();
  const std::lock_guard lock(mu_);
  serving_ = false;
  cv_.notify_all();
  return failure_ ? *failure_ : kServerClosed;
}

void Acceptor::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  accept_loop_.stop();
  cv_.wait(lock, [&] { return !serving_; });
}

// Waits before accepting again; the connections waiting meanwhile stay in the listen queue.
void Acceptor::Backoff(std::string_view failure) {
  delay_ = NextAcceptDelay(delay_);
  view_->conn_log.Write("http: Accept error: " + std::string(failure) + "; retrying in " +
                        FormatDelay(delay_));
  timer_->expires_after(delay_);
  timer_->async_wait([this](const error_code& ec) {
    waiting_ = false;
    if (ec) return;
    // A connection waiting for room is tried again at once; else the next one is awaited.
    if (pending_) return AcceptPending();
    WaitToAccept();
  });
  waiting_ = true;
}

// Connections take the serving loops in turn.
boost::asio::io_context& Acceptor::NextLoop() {
  next_loop_ = (next_loop_ + 1) % loops_.size();
  return loops_[next_loop_]->context;
}

// False when the epoll sets have no room for the connection, a shortage shared with the rest
// of the host: it waits, accepted, while accepting backs off, and the connections behind it
// stay in the listen queue. One that cannot be set up otherwise is closed and only written
// down: the next one may well succeed, and the listener is fine.
bool Acceptor::SetUp(Accepted connection) {
  if (const int errnum = probe_->Room(connection.Get()); errnum != 0) {
    pending_.emplace(std::move(connection));
    Backoff("accept tcp " + listener_->Address() + ": epoll_ctl: " + errors::Describe(errnum));
    return false;
  }
  delay_ = std::chrono::milliseconds{0};  // the run of failures is over
  std::string cause;
  try {
    auto socket = listener_->Adopt(NextLoop(), connection);
    if (socket) {
      Serve(*view_, std::move(*socket));
      return true;
    }
    cause = socket.error().Text();
  } catch (...) {
    cause = DescribeCurrentException();
  }
  view_->conn_log.Write("http: connection from " + connection.Peer() + " not served: " + cause);
  return true;
}

void Acceptor::AcceptPending() {
  if (pending_) {
    Accepted waited = std::move(*pending_);
    pending_.reset();
    if (!SetUp(std::move(waited))) return;
  }
  std::size_t room = room_->Now(view_->live.Count());
  for (int i = 0; i < kAcceptsPerTurn; ++i, --room) {
    // At the reserve nothing is accepted, so that the waiting connections are not reset.
    if (room == 0) return Backoff(listener_->AcceptError(EMFILE).Text());
    auto accepted = listener_->Accept();
    if (accepted) {
      if (!SetUp(std::move(*accepted))) return;
      continue;
    }
    const int errnum = accepted.error();
    if (errnum == EAGAIN || errnum == EWOULDBLOCK) break;
    if (errnum == EINTR || errnum == ECONNABORTED) continue;
    if (!IsTemporaryAcceptError(errnum)) {
      failure_ = listener_->AcceptError(errnum);
      accept_loop_.stop();
      return;
    }
    return Backoff(listener_->AcceptError(errnum).Text());
  }
  WaitToAccept();
}

void Acceptor::WaitToAccept() {
  listener_->Acceptor().async_wait(boost::asio::ip::tcp::acceptor::wait_read,
                                   [this](const error_code& ec) {
                                     waiting_ = false;
                                     if (!ec) AcceptPending();
                                   });
  waiting_ = true;
}

// Runs a loop until it is stopped. A failure escaping a handler is logged and the loop goes
// on: it must not take a thread, and the connections it carries, with it.
void Acceptor::RunLoop(boost::asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      view_->conn_log.Write("http: panic on the event loop: " + DescribeCurrentException());
    }
  }
}

// The same for the accept loop, which also backs off and accepts again when the failure (no
// memory left, most likely) came before its next wait was armed: its guard keeps the loop
// running, which would otherwise wait for ever.
void Acceptor::RunAcceptLoop() {
  for (std::string failure;;) {
    try {
      if (!waiting_) Backoff("accept tcp " + listener_->Address() + ": " + failure);
      accept_loop_.run();
      return;
    } catch (...) {
      failure = DescribeCurrentException();
      view_->conn_log.Write("http: panic on the event loop: " + failure);
    }
  }
}

// Serves on every loop, each with a thread of its own, and accepts on the calling thread until
// accepting ends.
void Acceptor::RunLoops() {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // A loop without connections waits for them; accepting ends only when it is stopped.
  std::vector<Guard> guards{Guard(accept_loop_.get_executor())};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    boost::asio::io_context& loop = loops_[i]->context;
    guards.emplace_back(loop.get_executor());
    threads.emplace_back([this, i, &loop] {
      BlockPool::ServeLoopOnThisThread(i);
      RunLoop(loop);
    });
  }
  RunAcceptLoop();
  for (const auto& loop : loops_) loop->context.stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace httpserver::detail
