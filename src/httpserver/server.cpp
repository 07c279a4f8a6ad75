#include "httpserver/server.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "connection.hpp"
#include "handlers.hpp"
#include "httpserver/backoff.hpp"
#include "httpserver/banner.hpp"
#include "state.hpp"

namespace httpserver {

namespace detail {

const HandlerFunc& State::Handler(const RouteMatch& match) const {
  switch (match.kind) {
    case RouteKind::Route: return wrapped_routes[match.handler];
    case RouteKind::Options: return options;
    case RouteKind::MethodNotAllowed: return method_not_allowed;
    case RouteKind::NotFound: break;
  }
  return not_found;
}

namespace {

// Connection threads mostly wait in read; their stacks stay small. Sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kConnectionStack = 8u << 20;
#else
constexpr std::size_t kConnectionStack = 256u << 10;
#endif

const errors::Error kServerClosed("http: Server closed");

struct ConnectionStart {
  std::shared_ptr<State> state;
  boost::asio::ip::tcp::socket socket;
  std::string peer;
};

void* RunConnection(void* arg) noexcept {
  const std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  State& state = *start->state;
  ServeConnection(start->state, start->socket, start->peer);
  std::size_t remaining = 0;
  {
    // Closed under the lock, so that Stop never shuts down a descriptor number reused meanwhile.
    const std::lock_guard lock(state.live_mu);
    state.live.erase(start->socket.native_handle());
    boost::system::error_code ignored;
    start->socket.close(ignored);
    remaining = state.live.size();
    state.live_cv.notify_all();
  }
  // A burst of connections is over (one persistent scraper may stay): hand back the memory
  // their answers freed, which malloc would otherwise keep resident, fragmented, for good.
  if (remaining <= 1) ::malloc_trim(0);
  return nullptr;
}

int SpawnDetached(void* (*body)(void*) noexcept, void* arg) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kConnectionStack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, body, arg);
  ::pthread_attr_destroy(&attr);
  return rc;
}

// Serves the accepted connection on a thread of its own; the failure's text when none starts.
std::optional<std::string> Launch(const std::shared_ptr<State>& state, Accepted accepted) {
  const int fd = accepted.socket.native_handle();
  {
    const std::lock_guard lock(state->live_mu);
    if (state->stopping) return std::nullopt;  // the socket closes on the way out
    state->live.insert(fd);
  }
  auto start = std::make_unique<ConnectionStart>(
      ConnectionStart{state, std::move(accepted.socket), std::move(accepted.peer)});
  if (const int rc = SpawnDetached(RunConnection, start.get()); rc != 0) {
    const std::lock_guard lock(state->live_mu);
    state->live.erase(fd);
    boost::system::error_code ignored;
    start->socket.close(ignored);
    return "creating thread: " + errors::Describe(rc);
  }
  static_cast<void>(start.release());
  return std::nullopt;
}

std::chrono::milliseconds Backoff(const State& state, std::string_view failure,
                                  std::chrono::milliseconds previous) {
  const auto delay = NextAcceptDelay(previous);
  state.conn_log.Write("http: Accept error: " + std::string(failure) + "; retrying in " +
                       FormatDelay(delay));
  std::this_thread::sleep_for(delay);
  return delay;
}

bool Stopping(State& state) {
  const std::lock_guard lock(state.live_mu);
  return state.stopping;
}

errors::Error AcceptLoop(const std::shared_ptr<State>& state) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto accepted = state->listener->Accept();
    if (!accepted) {
      const int errnum = accepted.error().errnum;
      if (Stopping(*state)) return kServerClosed;
      if (errnum == EINTR || errnum == ECONNABORTED) continue;
      if (!IsTemporaryAcceptError(errnum)) return accepted.error().error;
      delay = Backoff(*state, accepted.error().error.Text(), delay);
      continue;
    }
    if (auto failed = Launch(state, std::move(*accepted))) {
      delay = Backoff(*state, *failed, delay);
      continue;
    }
    delay = std::chrono::milliseconds{0};
  }
}

HandlerFunc ApplySteps(const std::vector<MiddlewareFunc>& steps, HandlerFunc handler) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

void Compose(State& state) {
  state.wrapped_routes.clear();
  for (const auto& route : state.routes) state.wrapped_routes.push_back(ApplySteps(state.steps, route));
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

void Server::GET(std::string_view path, HandlerFunc handler) { Add("GET", path, std::move(handler)); }

void Server::Add(std::string_view method, std::string_view path, HandlerFunc handler) {
  const std::lock_guard lock(state_->startup);
  if (!state_->router.Add(method, path, state_->routes.size())) {
    throw std::invalid_argument("httpserver: no routes for method " + std::string(method));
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

errors::Error Server::Start(std::string_view address) {
  detail::State& state = *state_;
  std::unique_lock lock(state.startup);
  state.logger.SetOutput(state.output);
  state.conn_log.SetOutput(state.output);
  const bool colour = IsTerminal(state.output);
  detail::Compose(state);
  WriteOut(state.output, Banner(colour));

  auto listener = detail::Listener::Listen(state.io, address);
  if (!listener) return listener.error();
  {
    const std::lock_guard live(state.live_mu);
    if (state.stopping) return detail::kServerClosed;
    state.listener.emplace(std::move(*listener));
  }
  const std::string bound = state.listener->Address();
  WriteOut(state.output, StartedLine(bound, colour));
  const auto hook = state.on_listening;
  lock.unlock();

  if (hook) hook(bound, state.listener->Port());
  return detail::AcceptLoop(state_);
}

void Server::Stop() {
  detail::State& state = *state_;
  std::unique_lock lock(state.live_mu);
  state.stopping = true;
  if (state.listener) state.listener->Shutdown();
  for (const int fd : state.live) ::shutdown(fd, SHUT_RDWR);
  state.live_cv.wait(lock, [&] { return state.live.empty(); });
}

const Logger& Server::ServerLogger() const { return state_->logger; }

}  // namespace httpserver
