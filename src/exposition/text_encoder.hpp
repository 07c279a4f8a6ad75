// The text exposition format, version 0.0.4.
#pragma once

#include <cstddef>
#include <string_view>

#include "byte_sink.hpp"
#include "errors/errors.hpp"
#include "family_buffer.hpp"
#include "layout.hpp"
#include "metrics/model.hpp"

namespace exposition {

// Writes families through a fixed buffer that is flushed whenever it fills and at the end of
// each family. A counter, gauge or untyped family is written from its layout, kept per place in
// the gathering and made again only when the family's shape changes. One encoder serves one
// scrape at a time.
class TextEncoder {
 public:
  static constexpr std::size_t kBufferSize = FamilyBuffer::kSize;
  static constexpr std::size_t kNoPlace = LayoutCache::kNoPlace;

  // place: the family's place in the gathering, under which its layout is kept.
  errors::Status WriteFamily(const metrics::MetricFamily& family, ByteSink& sink,
                             std::size_t place = kNoPlace);

 private:
  FamilyBuffer out_;
  LayoutCache layouts_;
};

}  // namespace exposition
