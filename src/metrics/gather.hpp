// Files the samples of one gathering under their families, checks them and sorts the result,
// reusing the storage of the previous gathering so that a steady registry costs no allocation.
// A sample that comes where the same labels came last time was checked and ordered then, and is
// only given its new value; one whose fixed label set or descriptor is the one seen there last time
// is known without comparing its labels, name or help.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "errors/errors.hpp"
#include "metrics/collector.hpp"
#include "metrics/model.hpp"

namespace metrics::detail {

class Gatherer final : public SampleSink {
 public:
  // Starts a gathering; families of the previous one keep their storage for reuse.
  void Begin();
  void Add(const Desc& desc, MetricType type, std::span<const LabelPair> labels,
           double value) override;
  void AddFixed(const Desc& desc, MetricType type, const FixedLabels& labels,
                double value) override;
  void AddSummary(const Desc& desc, std::span<const LabelPair> labels, std::uint64_t count,
                  double sum, std::span<const Quantile> quantiles) override;
  // Drops empty families, sorts, numbers the families whose shape changed, and returns the
  // single or combined error.
  errors::Status Finish();

  std::span<const MetricFamily> Families() const { return families_; }

 private:
  // Parallel to families_, and moved with them.
  struct Slot {
    std::uint64_t owner = 0;  // number of the descriptor the family last took its help from
    std::size_t used = 0;     // samples filed in this gathering
    bool series = false;      // the name ends as a summary's or histogram's series do
    bool touched = false;     // family created in this gathering
    bool changed = false;     // its shape differs from the previous gathering's so far
  };

  Metric* Again(const Desc& desc, MetricType type, std::uint64_t labels_number);
  Metric* Take(const Desc& desc, MetricType type, std::span<const LabelPair> labels,
               std::uint64_t labels_number);
  static void Fill(Metric& m, double value, std::uint64_t count, double sum,
                   std::span<const Quantile> quantiles);
  void File(Metric& m, double value, std::uint64_t count, double sum,
            std::span<const Quantile> quantiles);
  std::size_t FamilyFor(const Desc& desc, MetricType type, std::span<const LabelPair> labels);
  std::size_t Owned(const Desc& desc) const;
  void IndexOwners();
  std::size_t Find(std::string_view name) const;
  bool Touched(std::string_view name) const;
  bool Collides(std::string_view name, bool series, MetricType type,
                std::span<const LabelPair> labels);
  bool CheckLabels(const Desc& desc, const Metric& m);
  void Order();
  void Fail(std::string text) { errors_.emplace_back(std::move(text)); }

  std::vector<MetricFamily> families_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> owners_;  // slots by owner, open addressing; rebuilt when they move
  bool reindex_ = false;             // a family took another owner
  std::size_t sorted_ = 0;           // families_[0, sorted_) are last gathering's, sorted by name
  std::vector<errors::Error> errors_;
  std::string scratch_;
  const Desc* last_desc_ = nullptr;  // the family the previous sample went to
  MetricType last_type_ = MetricType::Untyped;
  std::size_t last_family_ = 0;
};

}  // namespace metrics::detail
