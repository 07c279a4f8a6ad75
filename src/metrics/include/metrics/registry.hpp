// The process-wide registry of collectors and gathering into sorted metric families.
#pragma once

#include <expected>
#include <memory>
#include <span>

#include "errors/errors.hpp"
#include "metrics/collector.hpp"
#include "metrics/model.hpp"

namespace metrics {

// Why a registration failed. existing is set when an identical collector (the same set of
// descriptors) was registered before; its text is then
// "duplicate metrics collector registration attempted".
struct RegisterError {
  errors::Error error;
  std::shared_ptr<Collector> existing;
};

class Registry;

// The result of one gathering. Reusing one object across scrapes keeps its storage, so a
// steady registry is gathered without allocating; never share one between concurrent scrapes.
class Gathered {
 public:
  Gathered();
  ~Gathered();
  Gathered(Gathered&&) noexcept;
  Gathered& operator=(Gathered&&) noexcept;

  // Families with at least one sample, sorted by name; samples sorted as gathering defines.
  std::span<const MetricFamily> Families() const;

 private:
  friend class Registry;
  struct State;
  std::unique_ptr<State> state_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::expected<void, RegisterError> Register(std::shared_ptr<Collector> collector);
  // For what only a programming error can make fail: writes the error text to standard error
  // and ends the process abnormally.
  void MustRegister(std::shared_ptr<Collector> collector);

  // Gathers every collector into out. The error is the single recorded one or the combined
  // "N error(s) occurred:" text; the families that passed the checks are in out either way.
  errors::Status Gather(Gathered& out) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The one registry of the process, created on first use and never destroyed.
Registry& DefaultRegistry();

}  // namespace metrics
