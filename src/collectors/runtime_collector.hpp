// The cxx_* families: what the C++ run time of this process can tell about itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/collector.hpp"
#include "procfile.hpp"
#include "procfs.hpp"

namespace collectors {

// Compiler and standard library this program was built with, as "gcc 12.2.0 libstdc++ 20220819".
std::string RuntimeVersion();

// Reports the thread count from a process "stat" file, the C library allocator's statistics
// and an info gauge naming the run time. There is no garbage collector, so no collection figures.
class RuntimeCollector final : public metrics::Collector {
 public:
  // Without a stat file of its own: the thread count comes only from the stat handed to
  // Collect(sink, stat).
  RuntimeCollector();
  // Reads the thread count from the stat file at stat_path on every collection, opening it each
  // time so that concurrent collections never share a descriptor.
  explicit RuntimeCollector(std::string stat_path);

  void Describe(std::vector<const metrics::Desc*>& out) const override;
  void Collect(metrics::SampleSink& sink) const override;

  // Collects with stat, read for this collection by the caller, in place of reading its own.
  void Collect(metrics::SampleSink& sink, const std::optional<ProcStat>& stat) const;

 private:
  std::optional<std::string> stat_path_;
  std::vector<metrics::LabelPair> version_label_;
  metrics::Desc info_;
  metrics::Desc threads_;
  metrics::Desc arena_bytes_;
  metrics::Desc mmap_bytes_;
  metrics::Desc mmap_regions_;
  metrics::Desc in_use_bytes_;
  metrics::Desc free_bytes_;
  metrics::Desc free_chunks_;
  metrics::Desc fastbin_free_bytes_;
  metrics::Desc fastbin_free_chunks_;
  metrics::Desc releasable_bytes_;
};

}  // namespace collectors
