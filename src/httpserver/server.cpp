#include "httpserver/server.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include "banner.hpp"
#include "state.hpp"

namespace httpserver {

namespace {

// Serving loops unless told otherwise, each run by a thread of its own: at least two, so that a
// slow handler never holds every other connection up; few, since a scrape takes well under a
// millisecond of one core and every thread makes the kernel's whole-process statistics that a
// scrape reads dearer.
constexpr unsigned kMinThreads = 2;
constexpr unsigned kMaxThreads = 4;

unsigned ServingLoops(const detail::State& state) {
  if (state.threads != 0) return state.threads;
  return std::clamp(std::thread::hardware_concurrency(), kMinThreads, kMaxThreads);
}

}  // namespace

Server::Server() : state_(std::make_unique<detail::State>()) {}

Server::~Server() = default;

void Server::Use(MiddlewareFunc step) {
  const std::lock_guard lock(state_->startup);
  state_->setup.steps.push_back(std::move(step));
}

void Server::GET(std::string_view path, HandlerFunc handler) {
  Add("GET", path, std::move(handler));
}

void Server::Add(std::string_view method, std::string_view path, HandlerFunc handler) {
  const std::lock_guard lock(state_->startup);
  detail::RouteSetup& setup = state_->setup;
  if (!setup.router.Add(method, path, setup.routes.size())) {
    errors::Misuse("httpserver: no routes for method " + std::string(method));
  }
  setup.routes.push_back(std::move(handler));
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
  std::unique_lock lock(state.startup);
  state.logger.SetOutput(state.output);
  state.conn_log.SetOutput(state.output);
  const bool colour = IsTerminal(state.output);
  const detail::SessionView& view = state.Compose();
  WriteOut(state.output, Banner(colour));

  if (auto started = state.acceptor.Start(address, ServingLoops(state), view); !started) {
    return started.error();
  }
  const std::string bound = state.acceptor.Address();
  WriteOut(state.output, StartedLine(bound, colour));
  const auto hook = state.on_listening;
  lock.unlock();

  if (hook) hook(bound, state.acceptor.Port());
  return state.acceptor.Run();
}

void Server::Stop() {
  state_->acceptor.Stop();
}

std::size_t Server::HeldRequestBytes() const {
  return state_->budget.Held();
}

std::size_t Server::Connections() const {
  return state_->live.Count();
}

}  // namespace httpserver
