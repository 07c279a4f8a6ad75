// The metrics exposition handler and the standard collectors beside the meter families.
#pragma once

#include <string_view>

#include "httpapi/httpapi.hpp"
#include "metrics/registry.hpp"

namespace exposition {

inline constexpr std::string_view kRequestsTotalName = "metrics_handler_requests_total";
inline constexpr std::string_view kRequestsInFlightName = "metrics_handler_requests_in_flight";

// The process collector, then the run-time collector. A failure ends the process.
void RegisterStandardCollectors(metrics::Registry& registry);

// The handler for GET /metrics over the default registry. Creating it registers the scrape
// counter and the in-flight gauge there, or reuses identical ones already registered; any
// other registration failure ends the process.
httpapi::Handler NewHandler();

// As above, gathering from and registering into registry, which must outlive the handler.
httpapi::Handler NewHandler(metrics::Registry& registry);

}  // namespace exposition
