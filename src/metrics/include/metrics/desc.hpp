// What a metric is, apart from its samples: the descriptor a collector describes itself by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"
#include "metrics/model.hpp"

namespace metrics {

// Full name, help, variable label names and constant labels of one metric. A descriptor that
// fails the name checks still exists but carries its error, and registering it fails.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
       std::vector<LabelPair> const_labels = {});
  // A copy holds the same and keeps the number. Moving copies too, so that no emptied
  // descriptor is left behind under a number that still stands for the contents.
  Desc(const Desc&) = default;
  Desc& operator=(const Desc&) = default;

  const std::string& FqName() const { return fq_name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& VariableLabels() const { return variable_labels_; }
  const std::vector<LabelPair>& ConstLabels() const { return const_labels_; }
  const std::optional<errors::Error>& Err() const { return err_; }
  // Taken by no other descriptor in the process but copies of this one: a gathering that saw
  // the number before has seen this very name and help.
  std::uint64_t Number() const { return number_; }

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  std::vector<LabelPair> const_labels_;
  std::optional<errors::Error> err_;
  std::uint64_t number_;
};

// Namespace, subsystem and name, the non-empty ones joined by "_"; an empty name gives "".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

}  // namespace metrics
