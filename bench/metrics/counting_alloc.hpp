// Counts every allocation through the global operator new of the benchmark process.
#pragma once

#include <cstdint>

namespace bench {
std::uint64_t Allocations();
}  // namespace bench
