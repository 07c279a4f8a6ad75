// Label pairs that a collector hands out again and again without changing them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "metrics/model.hpp"

namespace metrics {

// Pairs that never change while they exist, under a number that no other set in the process
// takes: a gathering that saw the number before has seen these very pairs, and need not compare
// them again.
class FixedLabels {
 public:
  // Ordered by name, as a sink takes label pairs.
  explicit FixedLabels(std::vector<LabelPair> pairs);
  // A copy holds the same and keeps the number. Moving copies too, so that no emptied set is
  // left behind under a number that still stands for the pairs.
  FixedLabels(const FixedLabels&) = default;
  FixedLabels& operator=(const FixedLabels&) = default;

  std::span<const LabelPair> Pairs() const { return pairs_; }
  std::uint64_t Number() const { return number_; }

 private:
  std::vector<LabelPair> pairs_;
  std::uint64_t number_;
};

}  // namespace metrics
