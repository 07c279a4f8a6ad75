// The listener and the loops that carry the connections: accepts on the calling thread, hands
// each connection to the next serving loop, and backs off while the process is short of
// descriptors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "descriptors.hpp"
#include "errors/errors.hpp"
#include "listener.hpp"

// GCC 12 reports a null dereference inside Asio's reactor once inlined into our code; the
// pointer is the scheduler's own thread record, never null there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#pragma GCC diagnostic pop

namespace httpserver::detail {

struct SessionView;

class Acceptor {
 public:
  Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor();

  // Makes the serving loops and listens on address; the sessions get view, which outlives
  // Run. The listen error, or "http: Server closed" when Stop came first.
  errors::Status Start(std::string_view address, unsigned loops, const SessionView& view);
  // The listener's address as printed ("[::]:9555") and its port, once started.
  std::string Address() const;
  unsigned short Port() const;
  // Accepts on the calling thread and serves on the loops, each with a thread of its own, until
  // Stop or an accept failure that is not temporary; returns that failure or "http: Server
  // closed". The sessions have ended when it returns.
  errors::Error Run();
  // From any thread: ends Start or Run and waits until the serving threads are done.
  void Stop();

 private:
  struct ServingLoop;

  void Backoff(std::string_view failure);
  boost::asio::io_context& NextLoop();
  bool SetUp(Accepted connection);
  void AcceptPending();
  void WaitToAccept();
  void RunLoop(boost::asio::io_context& loop);
  void RunAcceptLoop();
  void RunLoops();

  const SessionView* view_ = nullptr;
  // The loops before the sockets and timer that use them.
  boost::asio::io_context accept_loop_{1};
  std::vector<std::unique_ptr<ServingLoop>> loops_;
  std::size_t next_loop_ = 0;
  std::optional<Listener> listener_;
  std::optional<boost::asio::steady_timer> timer_;
  std::chrono::milliseconds delay_{0};
  std::optional<DescriptorRoom> room_;
  std::optional<WatchProbe> probe_;
  std::optional<Accepted> pending_;  // accepted, waiting for room in the epoll sets
  bool waiting_ = false;             // a wait for the listener or the back-off timer is pending
  std::optional<errors::Error> failure_;  // the accept failure that ended serving

  std::mutex mu_;  // stopping and serving, for Stop
  std::condition_variable cv_;
  bool stopping_ = false;
  bool serving_ = false;
};

}  // namespace httpserver::detail
