/*
 * Records an encoder's output once as bytes plus the offsets where buffered writes would end, then
 * replays it with fresh values. Text values vary in length, so PutValuesIn rebuilds the text and
 * its cuts; fixed-width values are overwritten in place and the recorded cuts stay right. Both
 * ways end in WritePieces.
 */
#include "layout.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace exposition {

// With a buffer of 10 holding 7, 15 bytes ending at 40 start at 25: 3 fit, a cut falls at 28, 10
// more fit, a cut falls at 38, and 2 stay in the buffer. A buffer filled exactly is not cut until
// another byte comes.
void FlushPoints::AppendSlow(std::size_t end, std::size_t n) {
  std::size_t at = end - n;
  while (n > 0) {
    if (used_ == FamilyBuffer::kSize) {
      ends_.push_back(at);
      used_ = 0;
    }
    const std::size_t fits = std::min(n, FamilyBuffer::kSize - used_);
    used_ += fits;
    at += fits;
    n -= fits;
  }
}

PieceRecorder::PieceRecorder(std::string& bytes, std::vector<std::size_t>& pieces)
    : bytes_(bytes), points_(pieces) {
  bytes_.clear();
}

void PieceRecorder::Append(std::string_view bytes) {
  bytes_.append(bytes);
  points_.Append(bytes_.size(), bytes.size());
}

// The room is really added to bytes_, so Commit must follow to trim it: at size 100, Reserve(32)
// gives 132 and Commit(5) leaves 105. The pointer holds only until bytes_ next changes.
char* PieceRecorder::Reserve(std::size_t n) {
  points_.Reserve(bytes_.size(), n);
  reserved_ = bytes_.size();
  bytes_.resize(reserved_ + n);
  return bytes_.data() + reserved_;
}

void PieceRecorder::Commit(std::size_t n) {
  bytes_.resize(reserved_ + n);
  points_.Commit(n);
}

LayoutRecorder::LayoutRecorder(Layout& layout)
    : PieceRecorder(layout.bytes, layout.pieces), layout_(layout) {
  layout_.values.clear();
  layout_.written.clear();
  // An empty text makes WriteWithValues format every value again, even if their number is
  // unchanged.
  layout_.text.clear();
  layout_.text_pieces.clear();
}

// Each value takes the room a FamilyBuffer reserves for it, so the pieces end where the buffer's
// writes would have. The text has room for every value at its longest; a value is copied whole
// and the bytes after it overwrite what it does not use.
void PutValuesIn(Layout& layout) {
  const std::string_view bytes = layout.bytes;
  FlushPoints points(layout.text_pieces);
  const std::size_t room = bytes.size() + layout.values.size() * WrittenValue::kMaxLength;
  layout.text.resize_and_overwrite(room, [&](char* text, std::size_t) {
    std::size_t at = 0;
    const auto copy = [&](std::string_view part) {
      std::memcpy(text + at, part.data(), part.size());
      at += part.size();
      points.Append(at, part.size());
    };
    std::size_t from = 0;
    // Bytes "a ;b ;" with values at 2 and 5, written as 7 and 1.5, become "a 7;b 1.5;".
    for (std::size_t i = 0; i < layout.values.size(); ++i) {
      copy(bytes.substr(from, layout.values[i] - from));
      const WrittenValue& v = layout.written[i];
      points.Reserve(at, WrittenValue::kMaxLength);
      std::memcpy(text + at, v.text.data(), WrittenValue::kMaxLength);
      at += v.length;
      points.Commit(v.length);
      from = layout.values[i];
    }
    copy(bytes.substr(from));
    // WritePieces stops at the last recorded end, so without this the tail would not be sent.
    points.Flush(at);
    return at;
  });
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
    // The value 1.0 becomes six zero bytes, then F0 and 3F.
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
