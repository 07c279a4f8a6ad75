// What every fuzz target uses to report a broken invariant: the reason on standard error, then
// a trap, which libFuzzer records as a crash together with the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  __builtin_trap();
}

inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

// Set PME_FUZZ_SHOW in the environment to have a target print what it made of each input, when
// running it by hand on a few files.
inline bool Showing() {
  static const bool on = std::getenv("PME_FUZZ_SHOW") != nullptr;
  return on;
}

inline void Show(std::string_view what) {
  if (Showing()) std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
}

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> Bytes(const std::uint8_t* data, std::size_t size) {
  return {data, size};
}

}  // namespace fuzz
