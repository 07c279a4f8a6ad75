// The choice of the path to route by and the routing decision, for any method and request
// target a client can send. Input: method, one blank, target; without a blank, all of it is
// the target of a GET.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "path.hpp"
#include "router.hpp"

namespace {

using httpserver::RouteKind;

constexpr std::string_view kMetrics = "/metrics";
constexpr std::size_t kMetricsHandler = 7;

// The exporter's route table: one route, GET /metrics.
const httpserver::Router& Routes() {
  static const httpserver::Router router = [] {
    httpserver::Router r;
    fuzz::Check(r.Add("GET", kMetrics, kMetricsHandler), "GET cannot be routed");
    return r;
  }();
  return router;
}

void CheckRouting(std::string_view method, const std::string& path) {
  const httpserver::RouteMatch match = Routes().Find(method, path);
  if (path != kMetrics) {
    fuzz::Check(match.kind == RouteKind::NotFound && match.path.empty() && match.allow.empty(),
                "a path other than /metrics is routed");
    return;
  }
  fuzz::Check(match.path == kMetrics && match.allow == "OPTIONS, GET",
              "/metrics matched without its allowed methods");
  if (method == "GET") {
    fuzz::Check(match.kind == RouteKind::Route && match.handler == kMetricsHandler,
                "GET /metrics does not reach its handler");
  } else if (method == "OPTIONS") {
    fuzz::Check(match.kind == RouteKind::Options, "OPTIONS /metrics is not answered as options");
  } else {
    fuzz::Check(match.kind == RouteKind::MethodNotAllowed, "another method reaches /metrics");
  }
}

// The path part of an origin-form or absolute-form target, as sent.
std::string_view RawPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.starts_with('/')) return target;
  const std::size_t authority = target.find("://");
  if (authority == std::string_view::npos) return {};
  const std::size_t slash = target.find('/', authority + 3);
  return slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
}

void CheckChoice(std::string_view method, std::string_view target,
                 const httpserver::RoutePath& chosen) {
  const std::size_t q = target.find('?');
  if (target.starts_with('/')) {
    fuzz::Check(chosen.query == (q == target.npos ? std::string_view{} : target.substr(q + 1)),
                "the query is not what follows the first \"?\"");
    const std::string_view raw = target.substr(0, q);
    if (chosen.path != raw) {
      fuzz::Check(httpserver::EscapePath(chosen.path) == raw,
                  "a decoded path is routed whose canonical encoding is not what was sent");
    }
  }
  if (chosen.path == kMetrics) {
    fuzz::Check(RawPath(target) == kMetrics, "/metrics routed for a target that is not /metrics");
  }
  static_cast<void>(httpserver::HasQueryParam(chosen.query, "pretty"));
  static_cast<void>(method);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  const std::size_t blank = input.find(' ');
  const std::string_view method = blank == input.npos ? "GET" : input.substr(0, blank);
  const std::string_view target = blank == input.npos ? input : input.substr(blank + 1);

  // Escaping and unescaping a path give back what was escaped, whatever its bytes.
  const auto unescaped = httpserver::UnescapePath(httpserver::EscapePath(target));
  fuzz::Check(unescaped && *unescaped == target, "an escaped path does not unescape to itself");

  const auto chosen = httpserver::ChoosePath(method, target);
  if (!chosen) {
    const std::string& text = chosen.error().Text();
    fuzz::Show("refused: " + text);
    fuzz::Check(text == "invalid URL escape" || text == "invalid URI for request",
                "a target refused with an unknown text");
    return 0;
  }
  fuzz::Show("path: " + chosen->path);
  CheckChoice(method, target, *chosen);
  CheckRouting(method, chosen->path);
  return 0;
}
