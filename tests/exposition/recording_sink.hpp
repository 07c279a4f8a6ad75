// A byte sink that keeps every write apart and can be told to fail, as a client that goes away.
#pragma once

#include <string>
#include <vector>

#include "byte_sink.hpp"

namespace exposition::testing {

class RecordingSink final : public ByteSink {
 public:
  // Writes after the first fail_after ones fail.
  explicit RecordingSink(std::size_t fail_after = static_cast<std::size_t>(-1))
      : fail_after_(fail_after) {}

  errors::Status Write(std::span<const char> bytes) override {
    if (writes.size() >= fail_after_) return errors::Fail("write: broken pipe");
    writes.emplace_back(bytes.begin(), bytes.end());
    return {};
  }

  std::string Bytes() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }

  std::vector<std::string> writes;

 private:
  std::size_t fail_after_;
};

}  // namespace exposition::testing
