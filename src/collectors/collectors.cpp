/*
 * Adds the process and run-time families to a registry as one collector.
 */
#include "collectors/collectors.hpp"

#include "standard_collector.hpp"

namespace collectors {

void RegisterStandardCollectors(metrics::Registry& registry) {
  registry.MustRegister(StandardCollector::New());
}

}  // namespace collectors
