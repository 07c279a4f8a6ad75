#include "gather.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>
#include <utility>

#include "names.hpp"
#include "text/utf8.hpp"

namespace metrics::detail {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::size_t OwnerHash(std::uint64_t desc_number) {
  return static_cast<std::size_t>(desc_number * 0x9e3779b97f4a7c15ull >> 40);
}

// Fewer labels first, then label values one label at a time, then label names, so that two
// samples compare equal exactly when they have the same labels.
int CompareSamples(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    // Values compare as text, so "10" sorts before "9".
    if (const int c = a.labels[i].value.compare(b.labels[i].value); c != 0) return c;
  }
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (const int c = a.labels[i].name.compare(b.labels[i].name); c != 0) return c;
  }
  return 0;
}

// Whether the sample has these labels: at once when they come from the fixed set it took its
// own from, else by comparing them.
bool SameLabels(Metric& m, std::span<const LabelPair> labels, std::uint64_t labels_number) {
  if (labels_number != 0 && m.labels_number == labels_number) return true;
  if (!std::ranges::equal(m.labels, labels)) return false;
  m.labels_number = labels_number;
  return true;
}

void AssignLabels(std::vector<LabelPair>& to, std::span<const LabelPair> from) {
  to.resize(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    to[i].name.assign(from[i].name);
    to[i].value.assign(from[i].value);
  }
  // Collectors hand labels ordered by name; put right the one that does not.
  for (std::size_t i = 1; i < to.size(); ++i) {
    // An insertion sort: labels already in order cost one comparison each and no swap. CheckLabels
    // relies on this order to find repeated names.
    for (std::size_t j = i; j > 0 && to[j].name < to[j - 1].name; --j) std::swap(to[j], to[j - 1]);
  }
}

constexpr std::string_view kSeriesSuffixes[] = {"_count", "_sum", "_bucket"};

std::string_view WithoutSeriesSuffix(std::string_view name) {
  for (std::string_view suffix : kSeriesSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return name.substr(0, name.size() - suffix.size());
    }
  }
  return {};
}

}  // namespace

void Gatherer::Begin() {
  sorted_ = families_.size();
  for (Slot& slot : slots_) {
    slot.used = 0;
    slot.touched = false;
    slot.changed = false;
  }
  errors_.clear();
  last_desc_ = nullptr;
}

void Gatherer::Add(const Desc& desc, MetricType type, std::span<const LabelPair> labels,
                   double value) {
  if (Metric* m = Take(desc, type, labels, 0)) File(*m, value, 0, 0, {});
}

void Gatherer::AddFixed(const Desc& desc, MetricType type, const FixedLabels& labels,
                        double value) {
  if (Metric* again = Again(desc, type, labels.Number())) {
    Fill(*again, value, 0, 0, {});
  } else if (Metric* m = Take(desc, type, labels.Pairs(), labels.Number())) {
    File(*m, value, 0, 0, {});
  }
}

void Gatherer::AddSummary(const Desc& desc, std::span<const LabelPair> labels, std::uint64_t count,
                          double sum, std::span<const Quantile> quantiles) {
  if (Metric* m = Take(desc, MetricType::Summary, labels, 0)) File(*m, 0, count, sum, quantiles);
}

// The family's next sample, filed already, when the sample comes as it came last time: to the
// family the previous sample went to, which has so far come as it did then, with the fixed label
// set filed next there then. Checks and order stand from last time; only the values are new.
Metric* Gatherer::Again(const Desc& desc, MetricType type, std::uint64_t labels_number) {
  if (&desc != last_desc_ || type != last_type_) return nullptr;
  Slot& slot = slots_[last_family_];
  std::vector<Metric>& ms = families_[last_family_].metrics;
  if (slot.changed || slot.used == ms.size() || ms[slot.used].labels_number != labels_number) {
    return nullptr;
  }
  return &ms[slot.used++];
}

// The family's next free sample with its labels in place and checked; nullptr when the sample is
// dropped. The family it belongs to is then last_family_.
Metric* Gatherer::Take(const Desc& desc, MetricType type, std::span<const LabelPair> labels,
                       std::uint64_t labels_number) {
  const std::size_t family =
      &desc == last_desc_ && type == last_type_ ? last_family_ : FamilyFor(desc, type, labels);
  if (family == kNone) return nullptr;
  MetricFamily& f = families_[family];
  Slot& slot = slots_[family];
  const std::size_t at = slot.used;
  if (!slot.changed && at < f.metrics.size() && SameLabels(f.metrics[at], labels, labels_number)) {
    return &f.metrics[at];
  }
  slot.changed = true;
  if (at == f.metrics.size()) f.metrics.emplace_back();
  Metric& m = f.metrics[at];
  AssignLabels(m.labels, labels);
  m.labels_number = 0;
  if (!CheckLabels(desc, m)) return nullptr;
  m.labels_number = labels_number;
  return &m;
}

// The family a sample of desc and type goes to, created on its first sample, or kNone when the
// sample disagrees with it.
std::size_t Gatherer::FamilyFor(const Desc& desc, MetricType type,
                                std::span<const LabelPair> labels) {
  const std::string& name = desc.FqName();
  if (desc.Err()) {
    Fail("collected metric " + name + " " + LabelsText(labels) +
         " has an invalid descriptor: " + desc.Err()->Text());
    return kNone;
  }
  std::size_t at = Owned(desc);
  if (at == kNone) at = Find(name);
  if (at != kNone && slots_[at].touched) {
    const MetricFamily& f = families_[at];
    if (slots_[at].owner != desc.Number() && f.help != desc.Help()) {
      Fail("collected metric " + name + " " + LabelsText(labels) + " has help " +
           Quote(desc.Help()) + " but should have " + Quote(f.help));
      return kNone;
    }
    if (f.type != type) {
      Fail("collected metric " + name + " " + LabelsText(labels) + " should be a " +
           TypeName(f.type) + ", not a " + TypeName(type));
      return kNone;
    }
  } else {
    const bool series = at != kNone ? slots_[at].series : !WithoutSeriesSuffix(name).empty();
    if (Collides(name, series, type, labels)) return kNone;
    if (at == kNone) {
      at = families_.size();
      families_.emplace_back().name = name;
      Slot& added = slots_.emplace_back();
      added.series = series;
      added.changed = true;
    }
    MetricFamily& f = families_[at];
    Slot& slot = slots_[at];
    if (f.type != type || (slot.owner != desc.Number() && f.help != desc.Help())) {
      f.help.assign(desc.Help());
      f.type = type;
      slot.changed = true;
    }
    if (slot.owner != desc.Number()) {
      slot.owner = desc.Number();
      reindex_ = true;
    }
    slot.touched = true;
  }
  last_desc_ = &desc;
  last_type_ = type;
  last_family_ = at;
  return at;
}

// The family that desc filled last time, found by its number without comparing names: the
// number stands for the descriptor's name and help, and is never taken by another.
std::size_t Gatherer::Owned(const Desc& desc) const {
  if (owners_.empty()) return kNone;
  const std::size_t mask = owners_.size() - 1;
  for (std::size_t at = OwnerHash(desc.Number()) & mask;; at = (at + 1) & mask) {
    const std::size_t i = owners_[at];
    if (i == kNone || slots_[i].owner == desc.Number()) return i;
  }
}

// Indexes the families of this gathering by the descriptor that filled each, for the next.
void Gatherer::IndexOwners() {
  std::size_t size = 8;
  while (size < 2 * slots_.size()) size *= 2;
  owners_.assign(size, kNone);
  reindex_ = false;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    std::size_t at = OwnerHash(slots_[i].owner) & (size - 1);
    while (owners_[at] != kNone) at = (at + 1) & (size - 1);
    owners_[at] = i;
  }
}

std::size_t Gatherer::Find(std::string_view name) const {
  const auto sorted_end = families_.begin() + static_cast<std::ptrdiff_t>(sorted_);
  const auto it = std::lower_bound(
      families_.begin(), sorted_end, name,
      [](const MetricFamily& f, std::string_view n) { return std::string_view(f.name) < n; });
  if (it != sorted_end && it->name == name) return static_cast<std::size_t>(it - families_.begin());
  // Families added in this gathering are not in order yet, so they are searched one by one.
  for (std::size_t i = sorted_; i < families_.size(); ++i) {
    if (families_[i].name == name) return i;
  }
  return kNone;
}

bool Gatherer::Touched(std::string_view name) const {
  const std::size_t at = Find(name);
  return at != kNone && slots_[at].touched;
}

// A summary or histogram family owns the _count and _sum series of its name, a histogram also
// _bucket; no other family may take those names. series: name ends as one of those does.
bool Gatherer::Collides(std::string_view name, bool series, MetricType type,
                        std::span<const LabelPair> labels) {
  if (series) {
    const std::string_view base = WithoutSeriesSuffix(name);
    const std::size_t at = Find(base);
    if (at != kNone && slots_[at].touched) {
      const MetricType owner = families_[at].type;
      const bool summary_series = owner == MetricType::Summary && !name.ends_with("_bucket");
      if (summary_series || owner == MetricType::Histogram) {
        Fail("collected metric " + std::string(name) + " " + LabelsText(labels) +
             " collides with previously collected " + TypeName(owner) + " named " +
             std::string(base));
        return true;
      }
    }
  }
  if (type != MetricType::Summary && type != MetricType::Histogram) return false;
  for (std::string_view suffix : kSeriesSuffixes) {
    if (suffix == "_bucket" && type != MetricType::Histogram) continue;
    scratch_.assign(name).append(suffix);
    if (Touched(scratch_)) {
      Fail("collected " + std::string(TypeName(type)) + " " + std::string(name) + " " +
           LabelsText(labels) + " collides with previously collected metric named " + scratch_);
      return true;
    }
  }
  return false;
}

bool Gatherer::CheckLabels(const Desc& desc, const Metric& m) {
  const auto fail = [&](const std::string& why) {
    Fail("collected metric " + desc.FqName() + " " + LabelsText(m.labels) + " " + why);
    return false;
  };
  for (std::size_t i = 0; i < m.labels.size(); ++i) {
    const LabelPair& l = m.labels[i];
    if (!IsValidLabelName(l.name))
      return fail("has a label with an invalid name: " + Quote(l.name));
    if (i > 0 && l.name == m.labels[i - 1].name) {
      return fail("has two or more labels named " + Quote(l.name));
    }
    if (!text::IsValidUtf8(l.value)) {
      return fail("has a label named " + Quote(l.name) + " whose value is not valid UTF-8");
    }
  }
  return true;
}

void Gatherer::Fill(Metric& m, double value, std::uint64_t count, double sum,
                    std::span<const Quantile> quantiles) {
  m.value = value;
  m.sample_count = count;
  m.sample_sum = sum;
  // Most samples have no quantiles: clearing costs less than assigning nothing.
  if (quantiles.empty()) {
    m.quantiles.clear();
  } else {
    m.quantiles.assign(quantiles.begin(), quantiles.end());
  }
  m.buckets.clear();
}

// Gives the sample Take prepared its values and files it into its family, keeping the family
// sorted. Collectors usually report in order, which makes this one comparison, and none while the
// family's samples come as they came last time.
void Gatherer::File(Metric& m, double value, std::uint64_t count, double sum,
                    std::span<const Quantile> quantiles) {
  Fill(m, value, count, sum, quantiles);

  const std::size_t family = last_family_;
  std::vector<Metric>& ms = families_[family].metrics;
  Slot& slot = slots_[family];
  const auto first = ms.begin();
  const auto added = first + static_cast<std::ptrdiff_t>(slot.used);
  if (!slot.changed || slot.used == 0 || CompareSamples(ms[slot.used - 1], *added) < 0) {
    ++slot.used;
    return;
  }
  const auto pos = std::lower_bound(first, added, *added, [](const Metric& a, const Metric& b) {
    return CompareSamples(a, b) < 0;
  });
  if (CompareSamples(*pos, *added) == 0) {
    Fail("collected metric " + families_[family].name + " " + LabelsText(added->labels) +
         " was collected before with the same name and label values");
    return;
  }
  std::rotate(pos, added, added + 1);
  ++slot.used;
}

errors::Status Gatherer::Finish() {
  // Never given twice in the process, so that no writer mistakes one family for another,
  // whichever gathering either came from.
  static std::atomic<std::uint64_t> next_shape{1};
  std::size_t kept = 0;
  bool resort = false;
  for (std::size_t i = 0; i < families_.size(); ++i) {
    Slot& slot = slots_[i];
    if (!slot.touched || slot.used == 0) continue;
    MetricFamily& f = families_[i];
    if (f.metrics.size() != slot.used) {
      f.metrics.resize(slot.used);
      slot.changed = true;
    }
    if (slot.changed) f.shape = next_shape.fetch_add(1, std::memory_order_relaxed);
    if (i >= sorted_) resort = true;
    if (kept != i) {
      families_[kept] = std::move(f);
      slots_[kept] = slot;
    }
    ++kept;
  }
  const bool moved = resort || kept != families_.size();
  families_.resize(kept);
  slots_.resize(kept);
  if (resort) Order();
  if (moved || reindex_) IndexOwners();
  last_desc_ = nullptr;
  if (errors_.empty()) return {};
  if (errors_.size() == 1) return std::unexpected(errors_.front());
  std::string text = std::to_string(errors_.size()) + " error(s) occurred:";
  for (const errors::Error& e : errors_) text.append("\n* ").append(e.Text());
  return std::unexpected(errors::Error(std::move(text)));
}

// Sorts the families by name, their slots with them. Runs only when a family was added.
void Gatherer::Order() {
  std::vector<std::size_t> order(families_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return families_[a].name < families_[b].name; });
  std::vector<MetricFamily> families;
  std::vector<Slot> slots;
  families.reserve(order.size());
  slots.reserve(order.size());
  for (std::size_t i : order) {
    families.push_back(std::move(families_[i]));
    slots.push_back(slots_[i]);
  }
  families_ = std::move(families);
  slots_ = std::move(slots);
}

}  // namespace metrics::detail
