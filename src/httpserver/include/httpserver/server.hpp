// The HTTP server: a listener with a thread that only accepts, a few event loops with a thread
// each that carry every connection, a router, the steps applied to every request and the JSON
// error answers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "errors/errors.hpp"
#include "httpserver/context.hpp"

namespace httpserver {

namespace detail {
struct State;
}

class Server {
 public:
  Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Setup, before Start: steps in the order they wrap (the first added is outermost), routes.
  // A route for a method the router does not know is a programming error: the process ends.
  void Use(MiddlewareFunc step);
  void GET(std::string_view path, HandlerFunc handler);
  void Add(std::string_view method, std::string_view path, HandlerFunc handler);

  // Where the banner, the started line and both logs go; standard output unless set.
  void SetOutput(int fd);
  // Called once the listener is bound, with its address as printed ("[::]:9555") and its port.
  void OnListening(std::function<void(std::string_view address, unsigned short port)> hook);
  // Called when connections have freed memory worth handing back to the system: a burst of
  // them is over (at most half of the most open at once are left, and many fewer), or a large
  // request is done. At most once every 5 s: one wanted sooner is made when the 5 s are over.
  void OnMemoryFreed(std::function<void()> hook);
  // How many serving loops (and threads) carry the connections; 0 (the default) lets the
  // server choose.
  void SetThreads(unsigned threads);

  // Prints the banner, listens on address (":9555", "127.0.0.1:0", "[::1]:8080") and serves.
  // Returns only the error that ended it: "listen tcp :9555: bind: address already in use".
  errors::Error Start(std::string_view address);

  // Ends a running Start, which returns "http: Server closed", and cuts the open connections,
  // waiting until the serving threads are done. For tests and tools: the exporter never stops.
  void Stop();

  // Request bytes the connections hold between reads, past each one's small free part.
  std::size_t HeldRequestBytes() const;
  // Connections open now.
  std::size_t Connections() const;

 private:
  std::unique_ptr<detail::State> state_;
};

}  // namespace httpserver
