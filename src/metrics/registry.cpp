/*
 * Admits collectors under a mutex and lets gatherings read them without it. Register compares a
 * collector's descriptors with the indexes in State, enters them there only after the checks have
 * passed, and then links the collector at the end of a list. Gather walks that list from its first
 * node and has the collectors report into the Gatherer kept in the caller's Gathered. The release
 * store that links a node pairs with the acquire load that reaches it, so a walk finds the node's
 * collector already set.
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "errors/errors.hpp"
#include "gather.hpp"
#include "names.hpp"

namespace metrics {
namespace {

// What makes a descriptor unique: its full name and its constant label values.
using DescId = std::pair<std::string, std::vector<std::string>>;

// What every descriptor of one full name must share: help text and all label names.
struct Dimensions {
  std::string help;
  std::vector<std::string> label_names;  // sorted
  bool operator==(const Dimensions&) const = default;
};

// Only the values of the constant labels enter the id, not their names: one full name with {a="1"}
// and with {b="1"} gives the same id twice.
DescId IdOf(const Desc& d) {
  DescId id{d.FqName(), {}};
  for (const LabelPair& l : d.ConstLabels()) id.second.push_back(l.value);
  return id;
}

// Constant and variable names go into one sorted list, so a constant a with a variable b has the
// same dimensions as two variables a and b.
Dimensions DimensionsOf(const Desc& d) {
  Dimensions dims{d.Help(), d.VariableLabels()};
  for (const LabelPair& l : d.ConstLabels()) dims.label_names.push_back(l.name);
  std::sort(dims.label_names.begin(), dims.label_names.end());
  return dims;
}

std::string DescText(const Desc& d) {
  std::string out = "Desc{fqName: " + detail::Quote(d.FqName()) +
                    ", help: " + detail::Quote(d.Help()) +
                    ", constLabels: " + detail::LabelsText(d.ConstLabels()) + ", variableLabels: {";
  for (std::size_t i = 0; i < d.VariableLabels().size(); ++i) {
    if (i > 0) out += ',';
    out += d.VariableLabels()[i];
  }
  return out + "}}";
}

std::unexpected<RegisterError> Refuse(std::string text,
                                      std::shared_ptr<Collector> existing = nullptr) {
  return std::unexpected(RegisterError{errors::Error(std::move(text)), std::move(existing)});
}

}  // namespace

struct Gathered::State {
  detail::Gatherer gatherer;
};

Gathered::Gathered() : state_(std::make_unique<State>()) {}
Gathered::~Gathered() = default;
Gathered::Gathered(Gathered&&) noexcept = default;
Gathered& Gathered::operator=(Gathered&&) noexcept = default;

std::span<const MetricFamily> Gathered::Families() const {
  // A moved-from object has no state and reports no families.
  if (!state_) return {};
  return state_->gatherer.Families();
}

struct Registry::State {
  // The collectors in registration order, a list that only grows: a gathering walks it without
  // the lock, so that scrapes on several threads share no written cache line here.
  struct Registered {
    std::shared_ptr<Collector> collector;
    std::atomic<const Registered*> next{nullptr};
  };

  std::mutex mu;  // registration
  // Owns the nodes. They are held by pointer because a growing vector moves its elements, while
  // the links and running gatherings need a node's address to stay put.
  std::vector<std::unique_ptr<Registered>> collectors;
  std::atomic<const Registered*> first{nullptr};
  std::set<DescId> desc_ids;
  std::map<std::string, Dimensions> dimensions_by_name;
  std::map<std::vector<DescId>, std::shared_ptr<Collector>> by_desc_set;
};

Registry::Registry() : state_(std::make_unique<State>()) {}
Registry::~Registry() = default;

std::expected<void, RegisterError> Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Refuse("cannot register a null collector");
  std::vector<const Desc*> descs;
  collector->Describe(descs);

  State& s = *state_;
  const std::lock_guard lock(s.mu);
  std::set<DescId> new_ids;
  std::map<std::string, Dimensions> new_dimensions;
  // A clash is only noted here and reported after the loop: if the whole set turns out to be
  // registered already, the caller gets that error instead, with the existing collector.
  std::optional<std::string> duplicate_desc;
  for (const Desc* d : descs) {
    if (d->Err()) return Refuse("descriptor " + DescText(*d) + " is invalid: " + d->Err()->Text());
    DescId id = IdOf(*d);
    if (s.desc_ids.contains(id) && !duplicate_desc) {
      duplicate_desc = "descriptor " + DescText(*d) +
                       " already exists with the same fully-qualified name and const label values";
    }
    new_ids.insert(std::move(id));
    const Dimensions dims = DimensionsOf(*d);
    auto known = s.dimensions_by_name.find(d->FqName());
    if (known == s.dimensions_by_name.end()) {
      // Names new to the registry are remembered for this call, so two descriptors of the same
      // collector that share a name are also checked against each other.
      known = new_dimensions.try_emplace(d->FqName(), dims).first;
    }
    if (known->second != dims) {
      return Refuse("a previously registered descriptor with the same fully-qualified name as " +
                    DescText(*d) + " has different label names or a different help string");
    }
  }
  // Taken from a sorted set, so the order in which a collector describes itself does not matter,
  // nor does a repeated descriptor. A collector without descriptors skips the checks below and is
  // simply appended.
  std::vector<DescId> desc_set(new_ids.begin(), new_ids.end());
  if (!desc_set.empty()) {
    if (auto it = s.by_desc_set.find(desc_set); it != s.by_desc_set.end()) {
      return Refuse("duplicate metrics collector registration attempted", it->second);
    }
    if (duplicate_desc) return Refuse(std::move(*duplicate_desc));
    s.desc_ids.insert(new_ids.begin(), new_ids.end());
    s.dimensions_by_name.merge(new_dimensions);
    s.by_desc_set.emplace(std::move(desc_set), collector);
  }
  auto& added = s.collectors.emplace_back(std::make_unique<State::Registered>());
  added->collector = std::move(collector);
  // The new node is already in the vector, so its predecessor is at size - 2: the third collector
  // is linked from index 1.
  if (s.collectors.size() == 1) {
    s.first.store(added.get(), std::memory_order_release);
  } else {
    s.collectors[s.collectors.size() - 2]->next.store(added.get(), std::memory_order_release);
  }
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> collector) {
  auto registered = Register(std::move(collector));
  if (registered) return;
  errors::Misuse(registered.error().error.Text());
}

errors::Status Registry::Gather(Gathered& out) const {
  // A moved-from result gets fresh state, so it can be gathered into again.
  if (!out.state_) out.state_ = std::make_unique<Gathered::State>();
  detail::Gatherer& g = out.state_->gatherer;
  g.Begin();
  for (const State::Registered* r = state_->first.load(std::memory_order_acquire); r != nullptr;
       r = r->next.load(std::memory_order_acquire)) {
    r->collector->Collect(g);
  }
  return g.Finish();
}

Registry& DefaultRegistry() {
  // Never destroyed: collectors may still be gathered while the process ends.
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace metrics
