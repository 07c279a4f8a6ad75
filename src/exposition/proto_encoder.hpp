// The protocol-buffer forms of a metric family: length-delimited binary, text and compact text,
// as io.prometheus.client.MetricFamily (metrics.proto), byte for byte what libprotobuf writes.
#pragma once

#include <cstddef>
#include <vector>

#include "byte_sink.hpp"
#include "errors/errors.hpp"
#include "family_buffer.hpp"
#include "layout.hpp"
#include "metrics/model.hpp"

namespace exposition {

// Writes families through a fixed buffer flushed when it fills and at the end of each family. A
// counter, gauge or untyped family is written from its layout in the form asked for, kept per
// place in the gathering and made again only when the family's shape changes: in the delimited
// form only its values' bytes change. Keeps its scratch between families and scrapes, so a
// steady registry is encoded without allocating. One encoder serves one scrape at a time.
class ProtoEncoder {
 public:
  static constexpr std::size_t kNoPlace = LayoutCache::kNoPlace;

  // Varint length, then the serialised family. Every field is present, zeros and empty texts too,
  // as a proto2 message whose fields were all set. place: the family's place in the gathering,
  // under which its layout is kept.
  errors::Status WriteDelimited(const metrics::MetricFamily& family, ByteSink& sink,
                                std::size_t place = kNoPlace);
  // The family in protocol-buffer text format (on one line when compact), then a line feed.
  errors::Status WriteText(const metrics::MetricFamily& family, bool compact, ByteSink& sink,
                           std::size_t place = kNoPlace);

 private:
  FamilyBuffer out_;
  std::vector<std::size_t> metric_sizes_;
  LayoutCache delimited_;
  LayoutCache text_;
  LayoutCache compact_text_;
};

}  // namespace exposition
