#include "collectors/collectors.hpp"

#include "process_collector.hpp"
#include "runtime_collector.hpp"

namespace collectors {

void RegisterStandardCollectors(metrics::Registry& registry) {
  registry.MustRegister(ProcessCollector::New());
  registry.MustRegister(std::make_shared<RuntimeCollector>());
}

}  // namespace collectors
