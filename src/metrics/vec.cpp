/*
 * Keeps one child per tuple of label values and reports the children in label-name order.
 * GetMetricWithLabelValues looks a tuple up under a shared lock and creates a missing child under
 * the exclusive one. A new entry lives in a map node and is also linked into a list at its sorted
 * place, which Collect walks without a lock. Nothing is erased from the map, so a child's address
 * and the list's links hold for as long as the family exists.
 */
#include "metrics/vec.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <type_traits>

#include "errors/errors.hpp"
#include "names.hpp"
#include "text/utf8.hpp"

namespace metrics {

void Gauge::Add(double delta) {
  // Relaxed order suffices for the sum itself: concurrent additions are not lost, but they order
  // no other memory between threads.
  value_.fetch_add(delta, std::memory_order_relaxed);
}

void Counter::Add(double delta) {
  if (delta < 0) {
    errors::Misuse("counter cannot decrease in value");
  }
  value_.fetch_add(delta, std::memory_order_relaxed);
}

namespace {

// Children are keyed by their label values in label-name order, so that walking the map
// reports them in the order gathering sorts samples in.
using Key = std::vector<std::string>;

// Label values in declaration order, seen through the label-name order.
struct Lookup {
  // Both spans only borrow, so finding an existing child copies no strings; a Lookup must not
  // outlive the caller's values.
  std::span<const std::string_view> values;
  std::span<const std::size_t> by_name;
};

// With labels declared as zone, area, by_name is {1, 0}, so the values {"z1", "a1"} match the key
// {"a1", "z1"}. The values must be as many as the key's parts, which the count check before the
// lookup ensures.
int Compare(const Key& key, const Lookup& lookup) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int c = std::string_view(key[i]).compare(lookup.values[lookup.by_name[i]]);
    if (c != 0) return c;
  }
  return 0;
}

// The transparent tag lets the map search by Lookup without building a Key. The three forms must
// agree on one order, or a search would miss keys that are there; the last one swaps its arguments
// and therefore tests for > 0.
struct KeyLess {
  using is_transparent = void;
  bool operator()(const Key& a, const Key& b) const { return a < b; }
  bool operator()(const Key& a, const Lookup& b) const { return Compare(a, b) < 0; }
  bool operator()(const Lookup& a, const Key& b) const { return Compare(b, a) > 0; }
};

std::string ValuesText(std::span<const std::string_view> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += detail::Quote(values[i]);
  }
  return out + "]";
}

}  // namespace

template <class Child>
struct MetricVec<Child>::State {
  // Holds atomics, which can be neither copied nor moved, so it is built in place in its map node.
  struct Entry {
    explicit Entry(std::vector<LabelPair> p) : pairs(std::move(p)) {}
    Child child;
    FixedLabels pairs;                        // constant and variable labels, ordered by name
    std::atomic<const Entry*> next{nullptr};  // the child after it in key order
  };

  // The size of by_name is read from desc, which works because desc is declared, and so
  // initialized, first.
  explicit State(Desc d) : desc(std::move(d)), by_name(desc.VariableLabels().size()) {
    const auto& names = desc.VariableLabels();
    std::iota(by_name.begin(), by_name.end(), std::size_t{0});
    std::sort(by_name.begin(), by_name.end(),
              [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  }

  std::vector<LabelPair> PairsFor(std::span<const std::string_view> values) const {
    std::vector<LabelPair> pairs = desc.ConstLabels();
    for (std::size_t i = 0; i < values.size(); ++i) {
      pairs.push_back({desc.VariableLabels()[i], std::string(values[i])});
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    return pairs;
  }

  // Links a new child in after the one before it in key order; it is seen by a collection
  // whole, or not at all.
  void Publish(typename std::map<Key, Entry, KeyLess>::iterator it) {
    std::atomic<const Entry*>& link = it == children.begin() ? first : std::prev(it)->second.next;
    // The new entry points onward before anything points to it. When b goes between a and c, a
    // walk standing at a sees either c, or b and then c, and never loses the rest of the list.
    it->second.next.store(link.load(std::memory_order_relaxed), std::memory_order_relaxed);
    link.store(&it->second, std::memory_order_release);
  }

  Desc desc;
  std::vector<std::size_t> by_name;  // variable label indexes in label-name order
  mutable std::shared_mutex mu;      // the map, for the children's owners
  std::map<Key, Entry, KeyLess> children;
  // The same children as a list that only grows, which a collection walks without the lock:
  // scrapes on several threads then share no written cache line here.
  std::atomic<const Entry*> first{nullptr};
};

template <class Child>
MetricVec<Child>::MetricVec() = default;

template <class Child>
MetricVec<Child>::~MetricVec() = default;

template <class Child>
std::shared_ptr<MetricVec<Child>> MetricVec<Child>::New(const Opts& opts,
                                                        std::vector<std::string> label_names) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<MetricVec> vec(new MetricVec());
  vec->state_ = std::make_unique<State>(Desc(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name),
                                             opts.Help, std::move(label_names)));
  return vec;
}

template <class Child>
std::expected<Child*, errors::Error> MetricVec<Child>::GetMetricWithLabelValues(
    std::span<const std::string_view> values) {
  State& s = *state_;
  const std::size_t expected = s.desc.VariableLabels().size();
  if (values.size() != expected) {
    return std::unexpected(errors::Error(
        "inconsistent label cardinality: expected " + std::to_string(expected) +
        " label values but got " + std::to_string(values.size()) + " in " + ValuesText(values)));
  }
  for (std::string_view v : values) {
    if (!text::IsValidUtf8(v)) {
      return std::unexpected(
          errors::Error("label value " + detail::Quote(v) + " is not valid UTF-8"));
    }
  }
  const Lookup lookup{values, s.by_name};
  {
    std::shared_lock lock(s.mu);
    if (auto it = s.children.find(lookup); it != s.children.end()) return &it->second.child;
  }
  std::unique_lock lock(s.mu);
  // Another thread may have created the same child between the release of the shared lock and this
  // one, so the search is repeated.
  if (auto it = s.children.find(lookup); it != s.children.end()) return &it->second.child;
  Key key;
  key.reserve(values.size());
  // The values arrive in declaration order and are stored in label-name order, as Compare expects.
  for (std::size_t i : s.by_name) key.emplace_back(values[i]);
  auto [it, inserted] = s.children.try_emplace(std::move(key), s.PairsFor(values));
  if (inserted) s.Publish(it);
  return &it->second.child;
}

template <class Child>
Child& MetricVec<Child>::WithLabelValues(std::initializer_list<std::string_view> values) {
  auto child =
      GetMetricWithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  // Misuse does not return, so the dereference below has a child.
  if (!child) errors::Misuse(child.error().Text());
  return **child;
}

template <class Child>
const Desc& MetricVec<Child>::Description() const {
  return state_->desc;
}

template <class Child>
void MetricVec<Child>::Describe(std::vector<const Desc*>& out) const {
  // The pointer leads into this family's state and must not be used after the family is gone.
  out.push_back(&state_->desc);
}

// Values are read one after another while owners may be changing them, so the samples are no
// snapshot of a single moment. A child published during the walk may or may not be included.
template <class Child>
void MetricVec<Child>::Collect(SampleSink& sink) const {
  constexpr MetricType type =
      std::is_same_v<Child, Counter> ? MetricType::Counter : MetricType::Gauge;
  const State& s = *state_;
  for (const auto* e = s.first.load(std::memory_order_acquire); e != nullptr;
       e = e->next.load(std::memory_order_acquire)) {
    sink.AddFixed(s.desc, type, e->pairs, e->child.Value());
  }
}

// The member bodies are visible only here and the header declares these instantiations extern, so
// another child type needs a line in both places.
template class MetricVec<Gauge>;
template class MetricVec<Counter>;

}  // namespace metrics
