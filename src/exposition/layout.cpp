#include "layout.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace exposition {

PieceRecorder::PieceRecorder(std::string& bytes, std::vector<std::size_t>& pieces)
    : bytes_(bytes), pieces_(pieces) {
  bytes_.clear();
  pieces_.clear();
}

// The buffer's rule: whatever fits goes in, and a full buffer is flushed before the next byte.
void PieceRecorder::Append(std::string_view bytes) {
  bytes_.append(bytes);
  std::size_t left = bytes.size();
  if (left <= FamilyBuffer::kSize - used_) {
    used_ += left;
    return;
  }
  while (left > 0) {
    if (used_ == FamilyBuffer::kSize) {
      pieces_.push_back(bytes_.size() - left);
      used_ = 0;
    }
    const std::size_t n = std::min(left, FamilyBuffer::kSize - used_);
    used_ += n;
    left -= n;
  }
}

char* PieceRecorder::Reserve(std::size_t n) {
  if (FamilyBuffer::kSize - used_ < n) Flush();
  reserved_ = bytes_.size();
  bytes_.resize(reserved_ + n);
  return bytes_.data() + reserved_;
}

void PieceRecorder::Commit(std::size_t n) {
  bytes_.resize(reserved_ + n);
  used_ += n;
}

void PieceRecorder::Flush() {
  if (used_ > 0) pieces_.push_back(bytes_.size());
  used_ = 0;
}

LayoutRecorder::LayoutRecorder(Layout& layout)
    : PieceRecorder(layout.bytes, layout.pieces), layout_(layout) {
  layout_.values.clear();
  layout_.written.clear();
  layout_.text.clear();
  layout_.text_pieces.clear();
}

// Each value takes the room a FamilyBuffer reserves for it, so the pieces end where the buffer's
// writes would have.
void PutValuesIn(Layout& layout) {
  const std::string_view bytes = layout.bytes;
  PieceRecorder out(layout.text, layout.text_pieces);
  std::size_t from = 0;
  for (std::size_t i = 0; i < layout.values.size(); ++i) {
    out.Append(bytes.substr(from, layout.values[i] - from));
    const WrittenValue& v = layout.written[i];
    std::memcpy(out.Reserve(WrittenValue::kMaxLength), v.text.data(), v.length);
    out.Commit(v.length);
    from = layout.values[i];
  }
  out.Append(bytes.substr(from));
  out.Finish();
}

errors::Status WritePieces(std::string_view bytes, std::span<const std::size_t> pieces,
                           ByteSink& sink) {
  std::size_t from = 0;
  for (const std::size_t end : pieces) {
    if (auto written = sink.Write({bytes.data() + from, end - from}); !written) return written;
    from = end;
  }
  return {};
}

errors::Status WriteFixedValues(Layout& layout, const metrics::MetricFamily& family,
                                ByteSink& sink) {
  char* const bytes = layout.bytes.data();
  for (std::size_t i = 0; i < layout.values.size(); ++i) {
    auto bits = std::bit_cast<std::uint64_t>(family.metrics[i].value);
    char* at = bytes + layout.values[i];
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at, &bits, sizeof bits);
    } else {
      for (int b = 0; b < 8; ++b, bits >>= 8) at[b] = static_cast<char>(bits & 0xff);
    }
  }
  return WritePieces(layout.bytes, layout.pieces, sink);
}

}  // namespace exposition
