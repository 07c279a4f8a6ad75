/*
 * Builds metric descriptors. The constructor takes over its strings, draws a process-wide number,
 * orders the constant labels and keeps the first fault found in err_ instead of throwing. A bad
 * descriptor therefore still exists, and the gatherer turns its samples into errors.
 */
#include "metrics/desc.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "names.hpp"
#include "text/utf8.hpp"

namespace metrics {
namespace {

std::optional<errors::Error> Check(const std::string& fq_name,
                                   const std::vector<std::string>& variable_labels,
                                   const std::vector<LabelPair>& const_labels) {
  using detail::Quote;
  if (!detail::IsValidMetricName(fq_name)) {
    return errors::Error(Quote(fq_name) + " is not a valid metric name");
  }
  // Views into the caller's strings, good only during this call; constant and variable names go
  // into one list so that a clash between the two kinds is found.
  std::vector<std::string_view> names;
  for (const LabelPair& l : const_labels) {
    if (!detail::IsValidLabelName(l.name)) {
      return errors::Error(Quote(l.name) + " is not a valid label name for metric " +
                           Quote(fq_name));
    }
    if (!text::IsValidUtf8(l.value)) {
      return errors::Error("label value " + Quote(l.value) + " is not valid UTF-8");
    }
    names.push_back(l.name);
  }
  for (const std::string& name : variable_labels) {
    if (!detail::IsValidLabelName(name)) {
      return errors::Error(Quote(name) + " is not a valid label name for metric " + Quote(fq_name));
    }
    names.push_back(name);
  }
  // adjacent_find sees only neighbours, so equal names must first be sorted together.
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    return errors::Error("duplicate label names in constant and variable labels for metric " +
                         Quote(fq_name));
  }
  return std::nullopt;
}

// Starts at 1 because a gatherer slot with owner 0 has no descriptor yet. Relaxed order is enough:
// only uniqueness matters.
std::uint64_t NextNumber() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
           std::vector<LabelPair> const_labels)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)),
      const_labels_(std::move(const_labels)),
      number_(NextNumber()) {
  std::sort(const_labels_.begin(), const_labels_.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  err_ = Check(fq_name_, variable_labels_, const_labels_);
}

// Empty parts leave no stray underscore: "a", "" and "b" give "a_b". An empty name gives an empty
// result, whatever the other parts.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out.append(part);
  }
  return out;
}

}  // namespace metrics
