/*
 * Numbers each newly built label set from 1, since the gatherer takes 0 as unnumbered.
 */
#include "metrics/fixed_labels.hpp"

#include <atomic>
#include <utility>

namespace metrics {

FixedLabels::FixedLabels(std::vector<LabelPair> pairs) : pairs_(std::move(pairs)) {
  static std::atomic<std::uint64_t> next_number{1};
  number_ = next_number.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace metrics
