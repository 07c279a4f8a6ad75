/*
 * Keeps one entry per path, searched linearly and compared exactly, with a handler slot for each
 * method. Add refreshes the entry's allowed-methods text at once, so Find only returns views of it
 * and builds nothing. Those views point into the table, and a later Add can invalidate them.
 */
#include "router.hpp"

#include <algorithm>

namespace httpserver {

namespace {
constexpr std::string_view kOptions = "OPTIONS";
}

std::optional<std::size_t> Router::MethodIndex(std::string_view method) {
  const auto it = std::find(kMethods.begin(), kMethods.end(), method);
  if (it == kMethods.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kMethods.begin());
}

bool Router::Add(std::string_view method, std::string_view path, std::size_t handler) {
  const auto index = MethodIndex(method);
  if (!index) return false;
  auto it = std::find_if(paths_.begin(), paths_.end(),
                         [&](const PathRoutes& p) { return p.path == path; });
  if (it == paths_.end()) {
    paths_.push_back(PathRoutes{std::string(path), {}, {}});
    it = std::prev(paths_.end());
  }
  it->handlers[*index] = handler;
  // Rebuilt from the slots, so replacing a handler still lists its method once: POST then GET
  // gives "OPTIONS, GET, POST".
  it->allow = kOptions;
  for (std::size_t m = 0; m < kMethods.size(); ++m) {
    if (it->handlers[m] && kMethods[m] != kOptions) it->allow.append(", ").append(kMethods[m]);
  }
  return true;
}

RouteMatch Router::Find(std::string_view method, std::string_view path) const {
  const auto it = std::find_if(paths_.begin(), paths_.end(),
                               [&](const PathRoutes& p) { return p.path == path; });
  if (it == paths_.end()) return {};
  RouteMatch match{RouteKind::MethodNotAllowed, 0, it->path, it->allow};
  // A handler added for OPTIONS wins over the automatic Options answer.
  if (const auto index = MethodIndex(method); index && it->handlers[*index]) {
    match.kind = RouteKind::Route;
    match.handler = *it->handlers[*index];
  } else if (method == kOptions) {
    match.kind = RouteKind::Options;
  }
  return match;
}

}  // namespace httpserver
