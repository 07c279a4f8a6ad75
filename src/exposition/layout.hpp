// What a family's bytes are in one form apart from its values, made once for the family's shape
// and written again with each scrape's values for as long as the shape stays.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_sink.hpp"
#include "errors/errors.hpp"
#include "family_buffer.hpp"
#include "metrics/model.hpp"

namespace exposition {

// The text of a value as a text form last wrote it, kept for as long as the value stays.
struct WrittenValue {
  static constexpr std::size_t kMaxLength = 32;
  std::uint64_t bits = 0;
  std::uint8_t length = 0;              // 0 until written
  std::array<char, kMaxLength> text{};  // copied whole, so never left unset
};

struct Layout {
  std::uint64_t shape = 0;          // of the family it was made from; 0 when it must be made again
  std::string bytes;                // the family as written, each sample's value left out or zeroed
  std::vector<std::size_t> values;  // where each sample's value goes in bytes, in sample order
  std::vector<std::size_t> pieces;  // ends of the writes a FamilyBuffer made of bytes
  // Of a text form: each value's text, parallel to values, and the family as last written with
  // them, cut into the writes a FamilyBuffer made of it.
  std::vector<WrittenValue> written;
  std::string text;
  std::vector<std::size_t> text_pieces;
};

// One kept layout per place in the gathering, so that a steady registry finds each family's
// layout where it left it; kNoPlace keeps the last one made, for a caller that gives no place.
// Only a family of known shape (not 0) has a layout.
class LayoutCache {
 public:
  static constexpr std::size_t kNoPlace = static_cast<std::size_t>(-1);

  // The layout kept for place, made again by make(layout) unless it was made for this family's
  // shape; nullptr when make fails.
  template <class Make>
  Layout* For(std::size_t place, const metrics::MetricFamily& family, Make&& make) {
    if (place != kNoPlace && place >= kept_.size()) kept_.resize(place + 1);
    Layout& layout = place == kNoPlace ? last_ : kept_[place];
    if (layout.shape != family.shape) {
      layout.shape = 0;
      if (!make(layout)) return nullptr;
      layout.shape = family.shape;
    }
    return &layout;
  }

 private:
  std::vector<Layout> kept_;
  Layout last_;
};

// Where a FamilyBuffer's writes would end for bytes that lie together in one place: the buffer's
// rule, that whatever fits goes in, a full buffer is flushed before the next byte, and a reserve
// that does not fit flushes first. Positions are offsets into the bytes.
class FlushPoints {
 public:
  // Starts ends afresh.
  explicit FlushPoints(std::vector<std::size_t>& ends) : ends_(ends) { ends_.clear(); }

  // n bytes that end at position end went in.
  void Append(std::size_t end, std::size_t n) {
    if (n <= FamilyBuffer::kSize - used_) [[likely]] {
      used_ += n;
    } else {
      AppendSlow(end, n);
    }
  }
  // Room for n bytes asked for at position at, of which Commit says how many were used.
  void Reserve(std::size_t at, std::size_t n) {
    if (FamilyBuffer::kSize - used_ < n) Flush(at);
  }
  void Commit(std::size_t n) { used_ += n; }
  void Flush(std::size_t at) {
    if (used_ > 0) ends_.push_back(at);
    used_ = 0;
  }

 private:
  void AppendSlow(std::size_t end, std::size_t n);

  std::vector<std::size_t>& ends_;
  std::size_t used_ = 0;  // of the buffer the bytes would have gone through
};

// Bytes laid out as a FamilyBuffer would write them: all of them in one string, and where each of
// its writes would have ended. The same calls as a FamilyBuffer's.
class PieceRecorder {
 public:
  // Starts both afresh.
  PieceRecorder(std::string& bytes, std::vector<std::size_t>& pieces);

  void Append(std::string_view bytes);
  void Put(char c) { Append({&c, 1}); }
  char* Reserve(std::size_t n);
  void Commit(std::size_t n);
  void Finish() { points_.Flush(bytes_.size()); }

 protected:
  std::size_t Size() const { return bytes_.size(); }

 private:
  std::string& bytes_;
  FlushPoints points_;
  std::size_t reserved_ = 0;  // where the bytes of the last Reserve begin
};

// Takes an encoder's output in place of a FamilyBuffer, into a layout: the same calls, and
// MarkValue where a sample's value lies. Notes where the buffer would have been flushed, which for
// a form whose bytes do not depend on the values is where it always will be.
class LayoutRecorder : public PieceRecorder {
 public:
  explicit LayoutRecorder(Layout& layout);

  // The sample's value is the last width bytes written, or, with width 0, goes here unwritten.
  void MarkValue(std::size_t width) { layout_.values.push_back(Size() - width); }

 private:
  Layout& layout_;
};

// The sample values of a text form are written where the encoder writes them, so MarkValue has
// nothing to do on the way to the client.
inline void MarkValue(FamilyBuffer&, std::size_t) {}
inline void MarkValue(LayoutRecorder& out, std::size_t width) {
  out.MarkValue(width);
}

// Puts the layout's text together again from its bytes and its written values.
void PutValuesIn(Layout& layout);

// bytes to the sink in the pieces that end where pieces say; stops at the first failed write.
errors::Status WritePieces(std::string_view bytes, std::span<const std::size_t> pieces,
                           ByteSink& sink);

// The family as a text form writes it: the layout's bytes with each sample's value put between
// them by format(value, at), which writes at most WrittenValue::kMaxLength bytes and returns how
// many, cut where a FamilyBuffer would have flushed, and written piece by piece to the sink. A
// value that has not changed since the layout last wrote it is not formatted again, and a family
// none of whose values changed goes out as it was last written, without being put together again.
template <class Format>
errors::Status WriteWithValues(Layout& layout, const metrics::MetricFamily& family, ByteSink& sink,
                               Format&& format) {
  bool changed = layout.written.size() != layout.values.size() || layout.text.empty();
  if (changed) layout.written.assign(layout.values.size(), WrittenValue{});
  for (std::size_t i = 0; i < layout.values.size(); ++i) {
    WrittenValue& v = layout.written[i];
    const auto bits = std::bit_cast<std::uint64_t>(family.metrics[i].value);
    if (v.length == 0 || v.bits != bits) {
      v.length = static_cast<std::uint8_t>(format(family.metrics[i].value, v.text.data()));
      v.bits = bits;
      changed = true;
    }
  }
  if (changed) PutValuesIn(layout);
  return WritePieces(layout.text, layout.text_pieces, sink);
}

// A form of fixed-width values: each value's eight little-endian bytes into the layout, then the
// layout's pieces straight to the sink, as a FamilyBuffer would have written them.
errors::Status WriteFixedValues(Layout& layout, const metrics::MetricFamily& family,
                                ByteSink& sink);

}  // namespace exposition
