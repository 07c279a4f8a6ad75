// The process and run-time families as one collector, so that both come from a single read of
// the process's "stat" in each collection: the kernel walks every thread of the process to
// produce that file, and the two sets of figures would otherwise pay for it twice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metrics/collector.hpp"
#include "process_collector.hpp"
#include "runtime_collector.hpp"

namespace collectors {

class StandardCollector final : public metrics::Collector {
 public:
  // The process collector over proc_root and pid; the run-time collector takes its thread
  // count from the same read.
  StandardCollector(std::string proc_root, int pid);

  // The collector for this process under "/proc".
  static std::shared_ptr<StandardCollector> New();

  void Describe(std::vector<const metrics::Desc*>& out) const override;
  void Collect(metrics::SampleSink& sink) const override;

 private:
  ProcessCollector process_;
  RuntimeCollector runtime_;
};

}  // namespace collectors
