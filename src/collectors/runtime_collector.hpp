// The cxx_* families: what the C++ run time of this process can tell about itself.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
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
//
// The allocator's statistics come from a walk of every free chunk under the allocator's lock,
// whose cost grows with the heap's past: they are taken at most once a second, by the
// collection that finds them older, and every other collection reports the last ones taken.
class RuntimeCollector final : public metrics::Collector {
 public:
  // How old the allocator's statistics may be when they are reported.
  static constexpr std::chrono::milliseconds kAllocatorFiguresAge{1000};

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
  struct AllocatorFigures {
    std::size_t arena = 0, mmap = 0, mmap_regions = 0, in_use = 0, free = 0, free_chunks = 0,
                fastbin_free = 0, fastbin_free_chunks = 0, releasable = 0;
  };
  // The figures, taken afresh when they are older than kAllocatorFiguresAge and no other
  // collection is taking them.
  AllocatorFigures Figures() const;

  std::optional<std::string> stat_path_;
  metrics::FixedLabels version_label_;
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

  // The last figures, written by the one collection that takes them and read by every other at
  // once, without a lock that scrapes on several threads would pass between their cores: a
  // count that is odd while they are written, read before and after them.
  static constexpr std::size_t kFigures = sizeof(AllocatorFigures) / sizeof(std::size_t);
  mutable std::atomic<unsigned> figures_written_{0};
  mutable std::array<std::atomic<std::size_t>, kFigures> figures_{};
  mutable std::atomic<std::chrono::steady_clock::rep> taken_at_{0};
  mutable std::atomic<bool> taking_{false};
};

}  // namespace collectors
