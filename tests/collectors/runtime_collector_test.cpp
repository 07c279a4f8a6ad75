// The allocator's statistics: taken at most once a second, whatever the heap holds.
#include "runtime_collector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "gather_util.hpp"
#include "metrics/registry.hpp"
#include "support/sanitized.hpp"

namespace collectors {
namespace {

using support::kSanitized;

double InUse(const metrics::Registry& registry) {
  const auto families = testing::GatherByName(registry);
  return families.at("cxx_malloc_in_use_bytes").metrics.at(0).value;
}

TEST(RuntimeCollector, AllocatorFiguresAreTakenAtMostOnceASecond) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator serves malloc: the figures stay 0";
  metrics::Registry registry;
  registry.MustRegister(std::make_shared<RuntimeCollector>("/proc/self/stat"));
  const double before = InUse(registry);

  constexpr std::size_t kBlocks = 4096;  // 4 MiB in blocks the heap keeps, not mapped ones
  std::vector<std::unique_ptr<char[]>> held;
  for (std::size_t i = 0; i < kBlocks; ++i) held.push_back(std::make_unique<char[]>(1000));
  EXPECT_EQ(InUse(registry), before) << "taken again within the second";

  std::this_thread::sleep_for(RuntimeCollector::kAllocatorFiguresAge +
                              std::chrono::milliseconds(50));
  EXPECT_GE(InUse(registry), before + kBlocks * 1000) << "a second on, taken afresh";
}

}  // namespace
}  // namespace collectors
