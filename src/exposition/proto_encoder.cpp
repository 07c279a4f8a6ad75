/*
 * Turns one metric family into protocol-buffer binary or text. Binary takes two passes, because a
 * length stands ahead of the contents it counts: the Size functions add up the lengths, then the
 * Put functions write the same fields, so a change to one side needs the same change to the other.
 * TextWriter needs no sizes and writes in one pass, nesting through Open and Close. Both write to
 * a template output, either the encoder's buffer or a LayoutRecorder that records the bytes with
 * the sample values marked. The family's shape and kind decide which of the two is used.
 */
#include "proto_encoder.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace exposition {
namespace {

// Wire tags: field number << 3 | wire type (0 varint, 1 fixed 64 bits, 2 length-delimited).
constexpr std::uint8_t kFamilyName = 0x0a, kFamilyHelp = 0x12, kFamilyType = 0x18,
                       kFamilyMetric = 0x22;
// Field numbers here stay below 16, so a tag fits in one byte (kHistogram is 7 << 3 | 2 = 0x3a).
// Delimited and the size functions count one byte for a tag on that ground.
constexpr std::uint8_t kLabel = 0x0a, kGauge = 0x12, kCounter = 0x1a, kSummary = 0x22,
                       kUntyped = 0x2a, kHistogram = 0x3a;
constexpr std::uint8_t kLabelName = 0x0a, kLabelValue = 0x12;
constexpr std::uint8_t kValue = 0x09;  // of Gauge, Counter and Untyped
// Quantiles in a summary and buckets in a histogram are both field 3 of their message, so one tag
// serves for both.
constexpr std::uint8_t kSampleCount = 0x08, kSampleSum = 0x11, kQuantileOrBucket = 0x1a;
constexpr std::uint8_t kQuantileQuantile = 0x09, kQuantileValue = 0x11;
constexpr std::uint8_t kBucketCount = 0x08, kBucketUpperBound = 0x11;

// A tag and eight bytes, whatever the double is. This fixed width lets a kept layout take new
// values without any length in it changing.
constexpr std::size_t kDoubleField = 1 + 8;
constexpr std::size_t kQuantileSize = 2 * kDoubleField;
// Nine bytes of seven bits hold 63 bits, so a full 64-bit value needs a tenth.
constexpr std::size_t kMaxVarint = 10;
// Room for the longest double SimpleDtoa-style printing gives ("-2.2250738585072014e-308").
constexpr std::size_t kMaxDoubleText = 32;

std::size_t VarintSize(std::uint64_t value) {
  // A byte carries seven bits, so the bit count is divided by seven, rounding up. The | 1 makes
  // zero count as one bit, since it still takes a byte: 0 gives 7 / 7 = 1, 127 gives 13 / 7 = 1,
  // 128 gives 14 / 7 = 2.
  return static_cast<std::size_t>(std::bit_width(value | 1) + 6) / 7;
}

// A length-delimited field's whole size: tag, length, contents.
std::size_t Delimited(std::size_t size) {
  // An empty text still costs two bytes, its tag and a zero length. A quantile of 18 bytes comes
  // to 1 + 1 + 18 = 20.
  return 1 + VarintSize(size) + size;
}

// The enumerators of MetricType; out-of-range kinds go out as UNTYPED.
int TypeNumber(metrics::MetricType type) {
  // The results also index the name table in TypeName, and they must stay below 128 because
  // FamilySize allows the type a single varint byte.
  switch (type) {
    case metrics::MetricType::Counter:
      return 0;
    case metrics::MetricType::Gauge:
      return 1;
    case metrics::MetricType::Summary:
      return 2;
    case metrics::MetricType::Histogram:
      return 4;
    case metrics::MetricType::Untyped:
      break;
  }
  return 3;
}

std::string_view TypeName(metrics::MetricType type) {
  // Ordered by TypeNumber's results, not by the order of its cases: UNTYPED is 3 and HISTOGRAM is
  // 4.
  static constexpr std::string_view kNames[] = {"COUNTER", "GAUGE", "SUMMARY", "UNTYPED",
                                                "HISTOGRAM"};
  return kNames[TypeNumber(type)];
}

// The single-value message of a counter, gauge or untyped sample.
std::uint8_t ValueTag(metrics::MetricType type) {
  switch (type) {
    case metrics::MetricType::Counter:
      return kCounter;
    case metrics::MetricType::Gauge:
      return kGauge;
    default:
      return kUntyped;
  }
}

std::size_t SummarySize(const metrics::Metric& m) {
  // Must count just what the summary case of PutMetric writes. With a sample count of 300 and two
  // quantiles that is 1 + 2 + 9 + 2 * 20 = 52.
  return 1 + VarintSize(m.sample_count) + kDoubleField +
         m.quantiles.size() * Delimited(kQuantileSize);
}

std::size_t BucketSize(const metrics::Bucket& b) {
  return 1 + VarintSize(b.cumulative_count) + kDoubleField;
}

std::size_t HistogramSize(const metrics::Metric& m) {
  // Buckets are summed one by one, unlike quantiles, because the varint of the cumulative count
  // varies in length: a count of 5 makes a bucket of 11 bytes, a count of 300 one of 12.
  std::size_t size = 1 + VarintSize(m.sample_count) + kDoubleField;
  for (const metrics::Bucket& b : m.buckets) size += Delimited(BucketSize(b));
  return size;
}

std::size_t MetricSize(metrics::MetricType type, const metrics::Metric& m) {
  // The contents of one metric, without its own tag and length, which FamilySize adds. A counter
  // with the label a="b" takes Delimited(3 + 3) = 8 for the label and Delimited(9) = 11 for the
  // value, 19 in all.
  std::size_t size = 0;
  for (const metrics::LabelPair& l : m.labels) {
    size += Delimited(Delimited(l.name.size()) + Delimited(l.value.size()));
  }
  switch (type) {
    case metrics::MetricType::Summary:
      return size + Delimited(SummarySize(m));
    case metrics::MetricType::Histogram:
      return size + Delimited(HistogramSize(m));
    default:
      return size + Delimited(kDoubleField);
  }
}

// printf's "%.15g", or "%.17g" when 15 digits do not read back to the same double; "inf",
// "-inf" and "nan" (whatever its sign) for the others. Locale-independent.
std::size_t FormatTextDouble(double value, char* out) {
  // The text has no terminating zero; callers go by the returned length.
  if (std::isnan(value)) {
    std::memcpy(out, "nan", 3);
    return 3;
  }
  if (std::isinf(value)) {
    const std::string_view text = value > 0 ? "inf" : "-inf";
    std::memcpy(out, text.data(), text.size());
    return text.size();
  }
  char* const end = out + kMaxDoubleText;
  char* last = std::to_chars(out, end, value, std::chars_format::general, 15).ptr;
  // Fifteen digits are tried first so that 0.1 prints as "0.1". The sum 0.1 + 0.2 prints as "0.3"
  // at that precision, which reads back as another double, so it is printed again over the first
  // text as "0.30000000000000004".
  double back = 0;
  const auto read = std::from_chars(out, last, back);
  // The error code matters as well as the value: the largest double rounds up to
  // 1.79769313486232e+308 at 15 digits, which is out of range when read back.
  if (read.ec != std::errc() || back != value) {
    last = std::to_chars(out, end, value, std::chars_format::general, 17).ptr;
  }
  return static_cast<std::size_t>(last - out);
}

// Bytes that the protocol-buffer text format writes as they are: printable ASCII but for the
// quotes and the backslash.
bool PrintsPlain(unsigned char c) {
  // Taking c as unsigned puts bytes from 0x80 up above 0x7f; as negative chars they would need a
  // test of their own.
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\'' && c != '\\';
}

std::size_t FamilySize(const metrics::MetricFamily& family,
                       std::vector<std::size_t>& metric_sizes) {
  metric_sizes.clear();
  // The closing 2 is the type field: its tag and a varint of one byte.
  std::size_t size = Delimited(family.name.size()) + Delimited(family.help.size()) + 2;
  for (const metrics::Metric& m : family.metrics) {
    // One entry per metric, in family order, since PutFamily looks the sizes up by the same index.
    // Keeping them saves a second walk over labels when the lengths are written.
    metric_sizes.push_back(MetricSize(family.type, m));
    size += Delimited(metric_sizes.back());
  }
  return size;
}

template <class Out>
void PutVarint(Out& out, std::uint64_t value) {
  // Reserves for the longest varint and commits only the bytes used.
  char* at = out.Reserve(kMaxVarint);
  std::size_t n = 0;
  // Lowest seven bits first, with the high bit set while more follow: 300 leaves as 0xac 0x02.
  // Zero skips the loop and is written as one zero byte below.
  for (; value >= 0x80; value >>= 7) at[n++] = static_cast<char>((value & 0x7f) | 0x80);
  at[n++] = static_cast<char>(value);
  out.Commit(n);
}

// Little-endian on every host, as the wire format has it.
template <class Out>
void PutDouble(Out& out, std::uint8_t tag, double value) {
  char* at = out.Reserve(kDoubleField);
  at[0] = static_cast<char>(tag);
  auto bits = std::bit_cast<std::uint64_t>(value);
  // Takes the lowest byte first by shifting, so the host's byte order plays no part: 1.0 is six
  // zero bytes, then 0xf0 and 0x3f.
  for (std::size_t i = 1; i < kDoubleField; ++i, bits >>= 8) {
    at[i] = static_cast<char>(bits & 0xff);
  }
  out.Commit(kDoubleField);
}

template <class Out>
void PutText(Out& out, std::uint8_t tag, std::string_view text) {
  out.Put(static_cast<char>(tag));
  PutVarint(out, text.size());
  out.Append(text);
}

template <class Out>
void PutMetric(Out& out, metrics::MetricType type, const metrics::Metric& m) {
  for (const metrics::LabelPair& l : m.labels) {
    out.Put(static_cast<char>(kLabel));
    // The length covers both inner fields with their tags and lengths, the same sum MetricSize
    // makes for a label.
    PutVarint(out, Delimited(l.name.size()) + Delimited(l.value.size()));
    PutText(out, kLabelName, l.name);
    PutText(out, kLabelValue, l.value);
  }
  switch (type) {
    case metrics::MetricType::Summary:
      out.Put(static_cast<char>(kSummary));
      // Worked out again here, as metric_sizes holds only the size of the whole metric.
      PutVarint(out, SummarySize(m));
      out.Put(static_cast<char>(kSampleCount));
      PutVarint(out, m.sample_count);
      PutDouble(out, kSampleSum, m.sample_sum);
      for (const metrics::Quantile& q : m.quantiles) {
        out.Put(static_cast<char>(kQuantileOrBucket));
        PutVarint(out, kQuantileSize);
        PutDouble(out, kQuantileQuantile, q.quantile);
        PutDouble(out, kQuantileValue, q.value);
      }
      return;
    case metrics::MetricType::Histogram:
      out.Put(static_cast<char>(kHistogram));
      PutVarint(out, HistogramSize(m));
      out.Put(static_cast<char>(kSampleCount));
      PutVarint(out, m.sample_count);
      PutDouble(out, kSampleSum, m.sample_sum);
      for (const metrics::Bucket& b : m.buckets) {
        out.Put(static_cast<char>(kQuantileOrBucket));
        PutVarint(out, BucketSize(b));
        out.Put(static_cast<char>(kBucketCount));
        PutVarint(out, b.cumulative_count);
        PutDouble(out, kBucketUpperBound, b.upper_bound);
      }
      return;
    default:
      out.Put(static_cast<char>(ValueTag(type)));
      PutVarint(out, kDoubleField);
      PutDouble(out, kValue, m.value);
      // Marks the eight bytes of the double just written and leaves out its tag, which stays the
      // same from one value to the next.
      MarkValue(out, kDoubleField - 1);
      return;
  }
}

// size and metric_sizes as FamilySize gave them.
template <class Out>
void PutFamily(Out& out, const metrics::MetricFamily& family, std::size_t size,
               const std::vector<std::size_t>& metric_sizes) {
  // The leading length does not count itself; size covers what follows it.
  PutVarint(out, size);
  PutText(out, kFamilyName, family.name);
  PutText(out, kFamilyHelp, family.help);
  out.Put(static_cast<char>(kFamilyType));
  PutVarint(out, static_cast<std::uint64_t>(TypeNumber(family.type)));
  for (std::size_t i = 0; i < family.metrics.size(); ++i) {
    out.Put(static_cast<char>(kFamilyMetric));
    // A size that differs from what PutMetric then writes would make a reader take the following
    // bytes for the wrong fields, so the family must not change between the two passes.
    PutVarint(out, metric_sizes[i]);
    PutMetric(out, family.type, family.metrics[i]);
  }
}

// The protocol-buffer text format of one family into out.
template <class Out>
class TextWriter {
 public:
  TextWriter(Out& out, bool compact) : out_(out), compact_(compact) {}

  void Family(const metrics::MetricFamily& family) {
    String("name", family.name);
    String("help", family.help);
    Field("type");
    // An enumerator is written bare, without the quotes that String puts round a text.
    out_.Append(TypeName(family.type));
    EndField();
    for (const metrics::Metric& m : family.metrics) {
      Open("metric");
      Metric(family.type, m);
      Close();
    }
    // Ends the line in the compact form; in the multi-line form, where the last field has already
    // ended its line, it leaves an empty line between families.
    out_.Put('\n');
  }

 private:
  void Metric(metrics::MetricType type, const metrics::Metric& m) {
    for (const metrics::LabelPair& l : m.labels) {
      Open("label");
      String("name", l.name);
      String("value", l.value);
      Close();
    }
    switch (type) {
      case metrics::MetricType::Summary:
        Open("summary");
        Count("sample_count", m.sample_count);
        Double("sample_sum", m.sample_sum);
        for (const metrics::Quantile& q : m.quantiles) {
          Open("quantile");
          Double("quantile", q.quantile);
          Double("value", q.value);
          Close();
        }
        break;
      case metrics::MetricType::Histogram:
        Open("histogram");
        Count("sample_count", m.sample_count);
        Double("sample_sum", m.sample_sum);
        for (const metrics::Bucket& b : m.buckets) {
          Open("bucket");
          Count("cumulative_count", b.cumulative_count);
          Double("upper_bound", b.upper_bound);
          Close();
        }
        break;
      case metrics::MetricType::Counter:
        Open("counter");
        Value(m.value);
        break;
      case metrics::MetricType::Gauge:
        Open("gauge");
        Value(m.value);
        break;
      default:  // untyped, as in the binary form
        Open("untyped");
        Value(m.value);
        break;
    }
    // Closes the message opened in the switch, so every case must open exactly one and leave it
    // open.
    Close();
  }

  // The multi-line form indents two spaces a level; the compact form separates by one space and
  // leaves one after the last field as well.
  void Indent() {
    if (compact_) return;
    for (int i = 0; i < depth_; ++i) out_.Append("  ");
  }

  void Field(std::string_view name) {
    Indent();
    out_.Append(name);
    out_.Append(": ");
  }

  void EndField() { out_.Put(compact_ ? ' ' : '\n'); }

  void Open(std::string_view name) {
    Indent();
    out_.Append(name);
    out_.Append(compact_ ? " { " : " {\n");
    ++depth_;
  }

  void Close() {
    // The depth drops before the indent, so that the brace lines up with the line that opened it.
    --depth_;
    Indent();
    out_.Append(compact_ ? "} " : "}\n");
  }

  // C-style escapes, with three octal digits for every other byte outside printable ASCII
  // (UTF-8 included).
  void String(std::string_view name, std::string_view value) {
    Field(name);
    out_.Put('"');
    // Start of the run not yet written. Plain bytes are appended a run at a time: for a"b the
    // quote at 1 flushes "a", moves plain to 2 and writes its escape, and the append after the
    // loop writes "b".
    std::size_t plain = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto c = static_cast<unsigned char>(value[i]);
      if (PrintsPlain(c)) continue;
      out_.Append(value.substr(plain, i - plain));
      plain = i + 1;
      switch (c) {
        case '\n':
          out_.Append("\\n");
          break;
        case '\r':
          out_.Append("\\r");
          break;
        case '\t':
          out_.Append("\\t");
          break;
        case '"':
        case '\'':
        case '\\': {
          const char escaped[] = {'\\', static_cast<char>(c)};
          out_.Append({escaped, 2});
          break;
        }
        default: {
          // Three digits are always written, so a digit that follows in the text cannot be read as
          // part of the escape. Byte 0xe9 gives 3, 5 and 1, that is \351.
          const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                                static_cast<char>('0' + ((c >> 3) & 7)),
                                static_cast<char>('0' + (c & 7))};
          out_.Append({octal, 4});
          break;
        }
      }
    }
    out_.Append(value.substr(plain));
    out_.Put('"');
    EndField();
  }

  void Double(std::string_view name, double value) {
    Field(name);
    out_.Commit(FormatTextDouble(value, out_.Reserve(kMaxDoubleText)));
    EndField();
  }

  // A sample's own value: written, or marked where a layout is being made.
  void Value(double value) {
    // The name and the field's end still go into the layout, around an empty gap. The digits are
    // left to WriteWithValues, since their number changes with the value.
    if constexpr (std::is_same_v<Out, LayoutRecorder>) {
      Field("value");
      out_.MarkValue(0);
      EndField();
    } else {
      Double("value", value);
    }
  }

  void Count(std::string_view name, std::uint64_t value) {
    Field(name);
    // digits10 is 19 for this type, but its largest value has 20 digits, hence the one more.
    constexpr std::size_t kMaxDigits = std::numeric_limits<std::uint64_t>::digits10 + 1;
    char* at = out_.Reserve(kMaxDigits);
    out_.Commit(static_cast<std::size_t>(std::to_chars(at, at + kMaxDigits, value).ptr - at));
    EndField();
  }

  Out& out_;
  bool compact_;
  int depth_ = 0;
};

// A family of these kinds, when its shape is known, is written from a kept layout; any other
// is written once, straight.
bool HasOneValue(metrics::MetricType type) {
  // Kinds out of range count as one-valued, in step with the default cases of MetricSize and
  // PutMetric, which treat them as untyped.
  return type != metrics::MetricType::Summary && type != metrics::MetricType::Histogram;
}

errors::Status TooLarge(const metrics::MetricFamily& family) {
  return errors::Fail("protobuf: family " + family.name + " too large to encode");
}

}  // namespace

errors::Status ProtoEncoder::WriteDelimited(const metrics::MetricFamily& family, ByteSink& sink,
                                            std::size_t place) {
  constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max();
  // Shape 0 stands for a shape that is not known, so there is nothing to tell whether a kept
  // layout still fits.
  if (family.shape == 0 || !HasOneValue(family.type)) {
    const std::size_t size = FamilySize(family, metric_sizes_);
    // Checked before the buffer is started, so a family refused for its size puts nothing in the
    // sink.
    if (size > kMaxSize) return TooLarge(family);
    out_.Start(sink);
    PutFamily(out_, family, size, metric_sizes_);
    return out_.Finish();
  }
  Layout* layout = delimited_.For(place, family, [&](Layout& l) {
    const std::size_t size = FamilySize(family, metric_sizes_);
    // Returning false refuses the layout; the null result below is then reported as the same size
    // error as on the direct path.
    if (size > kMaxSize) return false;
    LayoutRecorder out(l);
    PutFamily(out, family, size, metric_sizes_);
    out.Finish();
    return true;
  });
  if (layout == nullptr) return TooLarge(family);
  // The lengths recorded in the layout stay right with new values, because a double takes eight
  // bytes whatever it holds.
  return WriteFixedValues(*layout, family, sink);
}

errors::Status ProtoEncoder::WriteText(const metrics::MetricFamily& family, bool compact,
                                       ByteSink& sink, std::size_t place) {
  if (family.shape == 0 || !HasOneValue(family.type)) {
    out_.Start(sink);
    TextWriter(out_, compact).Family(family);
    return out_.Finish();
  }
  // The two forms differ in their fixed bytes, so each has its own cache; with one between them, a
  // layout could be reused in the wrong form.
  Layout* layout = (compact ? compact_text_ : text_).For(place, family, [&](Layout& l) {
    LayoutRecorder out(l);
    TextWriter(out, compact).Family(family);
    out.Finish();
    return true;
  });
  // FormatTextDouble takes it that it may write kMaxDoubleText bytes, so the room of a
  // WrittenValue has to match.
  static_assert(kMaxDoubleText == WrittenValue::kMaxLength);
  return WriteWithValues(*layout, family, sink, FormatTextDouble);
}

}  // namespace exposition
