// The metrics exposition handler: one scrape of a registry in the format the client asks for.
#pragma once

#include "httpapi/httpapi.hpp"
#include "metrics/registry.hpp"

namespace exposition {

// The handler for GET /metrics over the default registry. Creating it registers the scrape
// counter and the in-flight gauge there, or reuses identical ones already registered; any
// other registration failure ends the process.
httpapi::Handler NewHandler();

// As above, gathering from and registering into registry, which must outlive the handler.
httpapi::Handler NewHandler(metrics::Registry& registry);

}  // namespace exposition
