#include "layout.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace exposition {

LayoutRecorder::LayoutRecorder(Layout& layout) : layout_(layout) {
  layout_.bytes.clear();
  layout_.values.clear();
  layout_.pieces.clear();
  layout_.written.clear();
}

// The buffer's rule: whatever fits goes in, and a full buffer is flushed before the next byte.
void LayoutRecorder::Append(std::string_view bytes) {
  layout_.bytes.append(bytes);
  std::size_t left = bytes.size();
  if (left <= FamilyBuffer::kSize - used_) {
    used_ += left;
    return;
  }
  while (left > 0) {
    if (used_ == FamilyBuffer::kSize) {
      layout_.pieces.push_back(layout_.bytes.size() - left);
      used_ = 0;
    }
    const std::size_t n = std::min(left, FamilyBuffer::kSize - used_);
    used_ += n;
    left -= n;
  }
}

char* LayoutRecorder::Reserve(std::size_t n) {
  if (FamilyBuffer::kSize - used_ < n) Flush();
  reserved_ = layout_.bytes.size();
  layout_.bytes.resize(reserved_ + n);
  return layout_.bytes.data() + reserved_;
}

void LayoutRecorder::Commit(std::size_t n) {
  layout_.bytes.resize(reserved_ + n);
  used_ += n;
}

void LayoutRecorder::Flush() {
  if (used_ > 0) layout_.pieces.push_back(layout_.bytes.size());
  used_ = 0;
}

errors::Status WriteFixedValues(Layout& layout, const metrics::MetricFamily& family,
                                ByteSink& sink) {
  char* const bytes = layout.bytes.data();
  for (std::size_t i = 0; i < layout.values.size(); ++i) {
    auto bits = std::bit_cast<std::uint64_t>(family.metrics[i].value);
    char* at = bytes + layout.values[i];
    for (int b = 0; b < 8; ++b, bits >>= 8) at[b] = static_cast<char>(bits & 0xff);
  }
  std::size_t from = 0;
  for (const std::size_t end : layout.pieces) {
    if (auto written = sink.Write({bytes + from, end - from}); !written) return written;
    from = end;
  }
  return {};
}

}  // namespace exposition
