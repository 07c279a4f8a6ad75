// The metrics exposition handler: one scrape of a registry in the format the client asks for.
#pragma once

#include <string_view>

#include "httpapi/httpapi.hpp"
#include "metrics/registry.hpp"

namespace exposition {

inline constexpr std::string_view kRequestsTotalName = "metrics_handler_requests_total";
inline constexpr std::string_view kRequestsInFlightName = "metrics_handler_requests_in_flight";

// The handler for GET /metrics over the default registry. Creating it registers the scrape
// counter and the in-flight gauge there, or reuses identical ones already registered; any
// other registration failure ends the process.
httpapi::Handler NewHandler();

// As above, gathering from and registering into registry, which must outlive the handler.
httpapi::Handler NewHandler(metrics::Registry& registry);

}  // namespace exposition
