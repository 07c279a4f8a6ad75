// The text exposition format, version 0.0.4.
#pragma once

#include <cstddef>
#include <string_view>

#include "byte_sink.hpp"
#include "errors/errors.hpp"
#include "family_buffer.hpp"
#include "metrics/model.hpp"

namespace exposition {

// Writes families through a fixed buffer that is flushed whenever it fills and at the end of
// each family. One encoder serves one scrape at a time; it keeps nothing between families.
class TextEncoder {
 public:
  static constexpr std::size_t kBufferSize = FamilyBuffer::kSize;

  errors::Status WriteFamily(const metrics::MetricFamily& family, ByteSink& sink);

 private:
  void Append(std::string_view bytes) { out_.Append(bytes); }
  void Put(char c) { out_.Put(c); }
  void AppendNumber(double value);
  void AppendEscaped(std::string_view text, bool escape_quote);
  void AppendSample(std::string_view name, std::string_view suffix, const metrics::Metric& metric,
                    std::string_view extra_label, double extra_value, double value);
  void AppendSummary(std::string_view name, const metrics::Metric& metric);
  void AppendHistogram(std::string_view name, const metrics::Metric& metric);

  FamilyBuffer out_;
};

}  // namespace exposition
