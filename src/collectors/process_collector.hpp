// The seven process_* families, read from the proc file system on every collection; only the
// boot time, which never changes, is read once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/collector.hpp"
#include "procfile.hpp"
#include "procfs.hpp"

namespace collectors {

class ProcessCollector final : public metrics::Collector {
 public:
  // Reads proc_root/<pid>/{stat,limits,fd} and proc_root/stat. Whether proc_root is a usable
  // directory is decided here, once; if it is not, the collector reports nothing.
  ProcessCollector(std::string proc_root, int pid);

  // The collector for this process under "/proc".
  static std::shared_ptr<ProcessCollector> New();

  void Describe(std::vector<const metrics::Desc*>& out) const override;
  void Collect(metrics::SampleSink& sink) const override;

  // The process's "stat" as it is now; nothing when it cannot be read or parsed, or when the
  // collector reports nothing.
  std::optional<ProcStat> ReadStat() const;
  // Collects with stat, read for this collection by the caller, in place of reading its own.
  void Collect(metrics::SampleSink& sink, const std::optional<ProcStat>& stat) const;

 private:
  void CollectStat(metrics::SampleSink& sink, const ProcStat& stat) const;
  void CollectLimits(metrics::SampleSink& sink, ProcessFiles& files) const;
  void CollectOpenFds(metrics::SampleSink& sink, ProcessFiles& files) const;
  std::optional<std::int64_t> BootTime() const;

  mutable ProcessFilesPool files_;
  std::string system_stat_path_;
  bool usable_;
  double page_size_;
  metrics::Desc cpu_seconds_;
  metrics::Desc open_fds_;
  metrics::Desc max_fds_;
  metrics::Desc virtual_memory_;
  metrics::Desc virtual_memory_max_;
  metrics::Desc resident_memory_;
  metrics::Desc start_time_;
  static constexpr std::int64_t kBootTimeUnknown = INT64_MIN;
  mutable std::atomic<std::int64_t> boot_time_{kBootTimeUnknown};
};

}  // namespace collectors
