// Gathers a registry into name -> family for lookups in tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "metrics/registry.hpp"

namespace collectors::testing {

inline std::map<std::string, metrics::MetricFamily> GatherByName(
    const metrics::Registry& registry) {
  metrics::Gathered gathered;
  const auto st = registry.Gather(gathered);
  EXPECT_TRUE(st) << st.error().Text();
  std::map<std::string, metrics::MetricFamily> out;
  for (const auto& f : gathered.Families()) out[f.name] = f;
  return out;
}

}  // namespace collectors::testing
