// The text exposition format, version 0.0.4.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "byte_sink.hpp"
#include "errors/errors.hpp"
#include "metrics/model.hpp"

namespace exposition {

// Writes families through a fixed buffer that is flushed whenever it fills and at the end of
// each family. One encoder serves one scrape at a time; it keeps nothing between families.
class TextEncoder {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  errors::Status WriteFamily(const metrics::MetricFamily& family, ByteSink& sink);

 private:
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
      FlushBuffer();
    buf_[used_++] = c;
  }
  void AppendSlow(std::string_view bytes);
  void AppendNumber(double value);
  void AppendEscaped(std::string_view text, bool escape_quote);
  void AppendSample(std::string_view name, std::string_view suffix, const metrics::Metric& metric,
                    std::string_view extra_label, double extra_value, double value);
  void AppendSummary(std::string_view name, const metrics::Metric& metric);
  void AppendHistogram(std::string_view name, const metrics::Metric& metric);
  void FlushBuffer();

  std::array<char, kBufferSize> buf_;
  std::size_t used_ = 0;
  ByteSink* sink_ = nullptr;
  errors::Status status_;
};

}  // namespace exposition
