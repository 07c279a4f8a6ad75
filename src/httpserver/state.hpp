// What the server and its connection threads share. Setup writes it before serving starts,
// under the start-up lock; the request path only reads it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "httpserver/banner.hpp"
#include "httpserver/context.hpp"
#include "httpserver/logger.hpp"
#include "httpserver/router.hpp"
#include "listener.hpp"

namespace httpserver::detail {

struct State {
  std::mutex startup;
  Router router;
  std::vector<HandlerFunc> routes;  // by the index the router returns
  std::vector<MiddlewareFunc> steps;
  std::function<void(std::string_view, unsigned short)> on_listening;

  // Every handler wrapped in the steps, fixed when serving starts.
  std::vector<HandlerFunc> wrapped_routes;
  HandlerFunc not_found;
  HandlerFunc method_not_allowed;
  HandlerFunc options;
  ErrorHandlerFunc error_handler;

  Logger logger{std::string(kComponentName)};
  ConnErrorLog conn_log{std::string(kComponentName)};
  int output = 1;

  boost::asio::io_context io;
  std::optional<Listener> listener;

  // Open connections, so that Stop can cut them and wait for their threads.
  std::mutex live_mu;
  std::condition_variable live_cv;
  std::set<int> live;
  bool stopping = false;

  const HandlerFunc& Handler(const RouteMatch& match) const;
};

}  // namespace httpserver::detail
