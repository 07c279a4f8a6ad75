// A fixed buffer in front of a byte sink, flushed when it fills and at the end of a family.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "byte_sink.hpp"
#include "errors/errors.hpp"

namespace exposition {

class FamilyBuffer {
 public:
  static constexpr std::size_t kSize = 4096;

  void Start(ByteSink& sink) {
    sink_ = &sink;
    used_ = 0;
    status_ = {};
  }

  // Flushes what is left; the status of the first failed write, if any.
  errors::Status Finish() {
    Flush();
    sink_ = nullptr;
    return status_;
  }

  void Append(std::string_view bytes) {
    if (bytes.size() <= buf_.size() - used_) [[likely]] {
      std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
    } else {
      AppendSlow(bytes);
    }
  }

  void Put(char c) {
    if (used_ == buf_.size()) [[unlikely]]
      Flush();
    buf_[used_++] = c;
  }

  // Room for n contiguous bytes (n at most kSize), to be filled at the pointer and committed.
  char* Reserve(std::size_t n) {
    if (buf_.size() - used_ < n) Flush();
    return buf_.data() + used_;
  }
  void Commit(std::size_t n) { used_ += n; }

 private:
  void AppendSlow(std::string_view bytes) {
    while (!bytes.empty()) {
      if (used_ == buf_.size()) Flush();
      const std::size_t n = std::min(bytes.size(), buf_.size() - used_);
      std::memcpy(buf_.data() + used_, bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
    }
  }

  // After a failed write the rest of the family is dropped unwritten.
  void Flush() {
    if (used_ > 0 && status_) status_ = sink_->Write({buf_.data(), used_});
    used_ = 0;
  }

  std::array<char, kSize> buf_;
  std::size_t used_ = 0;
  ByteSink* sink_ = nullptr;
  errors::Status status_;
};

}  // namespace exposition
