// powermeter_exporter-check: reads the meter on one adapter once and says what answered. Run it
// with the service stopped; the exit status is 0 when all sixteen readings answered.
#include <iostream>
#include <span>

#include "commission/commission.hpp"

int main(int argc, char** argv) {
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  return commission::Main(args.subspan(args.empty() ? 0 : 1), std::cout, std::cerr);
}
