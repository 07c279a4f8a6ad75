// The protocol-buffer forms of a metric family: length-delimited binary, text and compact text,
// as io.prometheus.client.MetricFamily (metrics.proto), byte for byte what libprotobuf writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "byte_sink.hpp"
#include "errors/errors.hpp"
#include "family_buffer.hpp"
#include "metrics/model.hpp"

namespace exposition {

// Writes families through a fixed buffer flushed when it fills and at the end of each family.
// Keeps its scratch between families and scrapes, so a steady registry is encoded without
// allocating. One encoder serves one scrape at a time.
class ProtoEncoder {
 public:
  // Varint length, then the serialised family. Every field is present, zeros and empty texts too,
  // as a proto2 message whose fields were all set.
  errors::Status WriteDelimited(const metrics::MetricFamily& family, ByteSink& sink);
  // The family in protocol-buffer text format (on one line when compact), then a line feed.
  errors::Status WriteText(const metrics::MetricFamily& family, bool compact, ByteSink& sink);

 private:
  std::size_t FamilySize(const metrics::MetricFamily& family);
  void PutVarint(std::uint64_t value);
  void PutDouble(std::uint8_t tag, double value);
  void PutText(std::uint8_t tag, std::string_view text);
  void PutMetric(metrics::MetricType type, const metrics::Metric& metric);

  void TextField(std::string_view name);
  void TextEndField();
  void TextOpen(std::string_view name);
  void TextClose();
  void TextIndent();
  void TextString(std::string_view name, std::string_view value);
  void TextDouble(std::string_view name, double value);
  void TextCount(std::string_view name, std::uint64_t value);
  void TextMetric(metrics::MetricType type, const metrics::Metric& metric);

  FamilyBuffer out_;
  std::vector<std::size_t> metric_sizes_;
  bool compact_ = false;
  int depth_ = 0;
};

}  // namespace exposition
