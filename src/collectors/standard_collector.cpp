#include "standard_collector.hpp"

#include <unistd.h>

namespace collectors {

StandardCollector::StandardCollector(std::string proc_root, int pid)
    : process_(std::move(proc_root), pid) {}

std::shared_ptr<StandardCollector> StandardCollector::New() {
  return std::make_shared<StandardCollector>("/proc", static_cast<int>(::getpid()));
}

void StandardCollector::Describe(std::vector<const metrics::Desc*>& out) const {
  process_.Describe(out);
  runtime_.Describe(out);
}

// The stat is read afresh here each time and handed down, never kept for a later collection.
void StandardCollector::Collect(metrics::SampleSink& sink) const {
  const auto stat = process_.ReadStat();
  process_.Collect(sink, stat);
  runtime_.Collect(sink, stat);
}

}  // namespace collectors
