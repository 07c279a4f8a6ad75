// Our protocol-buffer encoder against libprotobuf's: families built from the input, each written
// by one encoder kept across them (as a scrape keeps it) in the delimited, text and compact-text
// forms, must give exactly the bytes libprotobuf gives.
//
// Input: a stream of families, up to 8, each
//   kind byte (mod 5), name, help, sample count byte (mod 8), samples;
// a sample is
//   label count byte (mod 4), label name and value pairs, value, count, sum,
//   quantile or bucket count byte (mod 5), (double, double) or (double, count) pairs;
// a text is a length byte and that many bytes; a double is a selector byte, then 8 raw bytes of
// its bits (selector even) or a byte that picks a value that often shows in an exposition; a
// count is a byte, then as many bytes (mod 9) of it. A short input ends with zeros.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "byte_sink.hpp"
#include "check.hpp"
#include "libprotobuf_reference.hpp"
#include "proto_encoder.hpp"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return at_ >= size_; }

  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

  std::string Text() {
    const std::size_t n = std::min<std::size_t>(Byte(), size_ - std::min(at_, size_));
    std::string text(reinterpret_cast<const char*>(data_) + std::min(at_, size_), n);
    at_ += n;
    return text;
  }

  std::uint64_t Count() {
    std::uint64_t value = 0;
    for (int n = Byte() % 9; n > 0; --n) value = value << 8 | Byte();
    return value;
  }

  double Double() {
    static constexpr double kCommon[] = {0,      -0.0,   1,    -1,   0.5,    0.1,
                                         1e-05,  50,     1e21, 1e16, 123456, 1234567,
                                         1e-300, 5e-324, 1e15, 0.3,  2.0 / 3};
    const std::uint8_t selector = Byte();
    if (selector % 2 == 1) {
      const std::uint8_t pick = Byte();
      if (pick >= std::size(kCommon)) return std::ldexp(pick, selector / 2 - 64);
      return kCommon[pick];
    }
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | Byte();
    return std::bit_cast<double>(bits);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class StringSink final : public exposition::ByteSink {
 public:
  errors::Status Write(std::span<const char> bytes) override {
    bytes_.append(bytes.data(), bytes.size());
    return {};
  }
  std::string Take() { return std::exchange(bytes_, {}); }

 private:
  std::string bytes_;
};

metrics::Metric ReadSample(Input& in, metrics::MetricType type) {
  metrics::Metric m;
  for (int n = in.Byte() % 4; n > 0; --n) {
    std::string name = in.Text();
    m.labels.push_back({std::move(name), in.Text()});
  }
  m.value = in.Double();
  m.sample_count = in.Count();
  m.sample_sum = in.Double();
  for (int n = in.Byte() % 5; n > 0; --n) {
    const double first = in.Double();
    if (type == metrics::MetricType::Histogram) {
      m.buckets.push_back({first, in.Count()});
    } else {
      m.quantiles.push_back({first, in.Double()});
    }
  }
  return m;
}

metrics::MetricFamily ReadFamily(Input& in) {
  metrics::MetricFamily family;
  family.type = static_cast<metrics::MetricType>(in.Byte() % 5);
  family.name = in.Text();
  family.help = in.Text();
  for (int n = in.Byte() % 8; n > 0; --n) family.metrics.push_back(ReadSample(in, family.type));
  return family;
}

void Compare(const std::string& ours, const std::string& theirs, std::string_view form) {
  if (ours == theirs) return;
  fuzz::Show("ours:   " + ours);
  fuzz::Show("theirs: " + theirs);
  fuzz::Fail(std::string(form) + " differs from libprotobuf's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  exposition::ProtoEncoder encoder;
  StringSink sink;
  for (int families = 0; families < 8 && !in.Empty(); ++families) {
    const metrics::MetricFamily family = ReadFamily(in);
    fuzz::Check(bool(encoder.WriteDelimited(family, sink)), "delimited write failed");
    Compare(sink.Take(), exposition::reference::Delimited(family), "delimited");
    for (const bool compact : {false, true}) {
      fuzz::Check(bool(encoder.WriteText(family, compact, sink)), "text write failed");
      const std::string theirs = exposition::reference::Text(family, compact);
      Compare(sink.Take(), theirs, compact ? "compact text" : "text");
    }
    // The same family as gathering hands it out, with a shape: written from a layout made for
    // it, twice, the second time as kept.
    metrics::MetricFamily shaped = family;
    shaped.shape = static_cast<std::uint64_t>(families) + 1;
    const auto place = static_cast<std::size_t>(families);
    for (int round = 0; round < 2; ++round) {
      fuzz::Check(bool(encoder.WriteDelimited(shaped, sink, place)), "delimited write failed");
      Compare(sink.Take(), exposition::reference::Delimited(family), "delimited from a layout");
      for (const bool compact : {false, true}) {
        fuzz::Check(bool(encoder.WriteText(shaped, compact, sink, place)), "text write failed");
        Compare(sink.Take(), exposition::reference::Text(family, compact), "text from a layout");
      }
    }
    // Then the values moved along the samples, as a later scrape of the same shape brings them:
    // the layout is kept and only its values are written anew.
    metrics::MetricFamily moved = shaped;
    for (std::size_t i = 0; i < moved.metrics.size(); ++i) {
      moved.metrics[i].value = family.metrics[(i + 1) % family.metrics.size()].value;
    }
    fuzz::Check(bool(encoder.WriteDelimited(moved, sink, place)), "delimited write failed");
    Compare(sink.Take(), exposition::reference::Delimited(moved), "delimited, values moved");
    for (const bool compact : {false, true}) {
      fuzz::Check(bool(encoder.WriteText(moved, compact, sink, place)), "text write failed");
      Compare(sink.Take(), exposition::reference::Text(moved, compact), "text, values moved");
    }
    fuzz::Show(exposition::reference::Text(family, true));
  }
  return 0;
}
