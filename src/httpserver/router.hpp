// The route table: exact paths, one handler per method. Pure: bytes in, decision out.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

enum class RouteKind { Route, Options, MethodNotAllowed, NotFound };

struct RouteMatch {
  RouteKind kind = RouteKind::NotFound;
  std::size_t handler = 0;  // the index given to Add, for RouteKind::Route
  std::string_view path;    // the matched route's path; empty when nothing matched
  std::string_view allow;   // the path's allowed-methods list, for Options and MethodNotAllowed
};

class Router {
 public:
  // The methods a route can have, in the order of the allowed-methods list after "OPTIONS".
  static constexpr std::array<std::string_view, 11> kMethods = {
      "CONNECT",  "DELETE", "GET",   "HEAD",   "PATCH",  "POST",
      "PROPFIND", "PUT",    "TRACE", "REPORT", "OPTIONS"};

  // Adds or replaces the route of method on path. False for a method not in kMethods.
  bool Add(std::string_view method, std::string_view path, std::size_t handler);

  // Paths and methods compare byte for byte: "/metrics/", "/METRICS" and "get" are other
  // paths and methods.
  RouteMatch Find(std::string_view method, std::string_view path) const;

 private:
  struct PathRoutes {
    std::string path;
    std::array<std::optional<std::size_t>, kMethods.size()> handlers;
    std::string allow;  // "OPTIONS" then ", NAME" for each routed method but OPTIONS
  };
  static std::optional<std::size_t> MethodIndex(std::string_view method);
  std::vector<PathRoutes> paths_;
};

}  // namespace httpserver
