// Counts every allocation through the global operator new of the benchmark that links this.
#pragma once

#include <cstdint>

namespace bench {

// Allocations since the process started, from every thread.
std::uint64_t Allocations();

}  // namespace bench
