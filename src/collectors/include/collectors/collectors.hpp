// The standard collectors that sit in a registry beside the meter families: the process
// families read from the proc file system and the C++ run time's own figures.
#pragma once

#include "metrics/registry.hpp"

namespace collectors {

// The process collector with the run-time collector, as one registration that reads the
// process's "stat" once per gathering for both. A failure ends the process.
void RegisterStandardCollectors(metrics::Registry& registry);

}  // namespace collectors
