/*
 * Encodes one metric family straight from the model into a sink, either as a length-prefixed
 * binary message or as protocol-buffer text. The binary path runs twice over the family:
 * FamilySize first works out the lengths, because each length precedes its contents, and the Put
 * methods then write the bytes. The size functions and the Put methods must therefore agree on
 * every field. The text path needs no lengths and keeps just the nesting depth and the compact
 * flag as state. Both paths write through out_, between its Start and Finish, so one encoder can
 * serve one write at a time.
 */
#include "proto_encoder.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace exposition {
namespace {

// Wire tags: field number << 3 | wire type (0 varint, 1 fixed 64 bits, 2 length-delimited).
constexpr std::uint8_t kFamilyName = 0x0a, kFamilyHelp = 0x12, kFamilyType = 0x18,
                       kFamilyMetric = 0x22;
// For example, the histogram is field 7 and length-delimited: 7 << 3 | 2 is 0x3a.
constexpr std::uint8_t kLabel = 0x0a, kGauge = 0x12, kCounter = 0x1a, kSummary = 0x22,
                       kUntyped = 0x2a, kHistogram = 0x3a;
constexpr std::uint8_t kLabelName = 0x0a, kLabelValue = 0x12;
constexpr std::uint8_t kValue = 0x09;  // of Gauge, Counter and Untyped
// Quantiles in a summary and buckets in a histogram are both field 3 of their message, so they
// share a tag.
constexpr std::uint8_t kSampleCount = 0x08, kSampleSum = 0x11, kQuantileOrBucket = 0x1a;
constexpr std::uint8_t kQuantileQuantile = 0x09, kQuantileValue = 0x11;
constexpr std::uint8_t kBucketCount = 0x08, kBucketUpperBound = 0x11;

constexpr std::size_t kDoubleField = 1 + 8;
constexpr std::size_t kQuantileSize = 2 * kDoubleField;
// A varint carries 7 bits a byte, so 64 bits need up to 10 bytes.
constexpr std::size_t kMaxVarint = 10;
// Room for the longest double SimpleDtoa-style printing gives ("-2.2250738585072014e-308").
constexpr std::size_t kMaxDoubleText = 32;

std::size_t VarintSize(std::uint64_t value) {
  // Rounds the bit count up to whole groups of seven. The | 1 makes zero count as one bit, since
  // it still takes a byte. 127 has 7 bits and gives 13 / 7 = 1; 300 has 9 bits and gives 15 / 7 =
  // 2.
  return static_cast<std::size_t>(std::bit_width(value | 1) + 6) / 7;
}

// A length-delimited field's whole size: tag, length, contents.
std::size_t Delimited(std::size_t size) {
  // The leading 1 holds for the tags above, which all fit in one byte; a field number above 15
  // would need a longer tag.
  return 1 + VarintSize(size) + size;
}

// The enumerators of MetricType; out-of-range kinds go out as UNTYPED.
int TypeNumber(metrics::MetricType type) {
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
  // Indexed by TypeNumber, so the order follows the wire numbers: UNTYPED is 3 and comes before
  // HISTOGRAM at 4.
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
  // Each quantile is two doubles, 18 bytes, or 20 with its tag and length, so a multiplication is
  // enough. A sample count of 300 with two quantiles gives 1 + 2 + 9 + 40 = 52.
  return 1 + VarintSize(m.sample_count) + kDoubleField +
         m.quantiles.size() * Delimited(kQuantileSize);
}

std::size_t BucketSize(const metrics::Bucket& b) {
  return 1 + VarintSize(b.cumulative_count) + kDoubleField;
}

std::size_t HistogramSize(const metrics::Metric& m) {
  std::size_t size = 1 + VarintSize(m.sample_count) + kDoubleField;
  // Unlike quantiles, buckets differ in size with the varint length of their count, so they are
  // added up one by one.
  for (const metrics::Bucket& b : m.buckets) size += Delimited(BucketSize(b));
  return size;
}

// Must match what PutMetric writes, byte for byte, or the lengths sent ahead of the contents would
// be wrong. The label a="b" takes 3 bytes for the name and 3 for the value, and 8 with the pair's
// own tag and length.
std::size_t MetricSize(metrics::MetricType type, const metrics::Metric& m) {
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
  // NaN is handled before the read-back test below, which it could never pass because it compares
  // unequal to itself.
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
  double back = 0;
  const auto read = std::from_chars(out, last, back);
  // 0.1 + 0.2 prints as 0.3 with 15 digits, which is a different double, so it becomes
  // 0.30000000000000004. The error check covers the largest doubles, where rounding to 15 digits
  // can go past the range and from_chars reports a failure.
  if (read.ec != std::errc() || back != value) {
    last = std::to_chars(out, end, value, std::chars_format::general, 17).ptr;
  }
  return static_cast<std::size_t>(last - out);
}

// Bytes that the protocol-buffer text format writes as they are: printable ASCII but for the
// quotes and the backslash.
bool PrintsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\'' && c != '\\';
}

}  // namespace

errors::Status ProtoEncoder::WriteDelimited(const metrics::MetricFamily& family, ByteSink& sink) {
  // This call also fills metric_sizes_, which the loop below reads by index, so it must come first
  // and the family must not change until the write is done.
  const std::size_t size = FamilySize(family);
  // Tested before Start, so a family that is too large fails before any of it is written.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return errors::Fail("protobuf: family " + family.name + " too large to encode");
  }
  out_.Start(sink);
  PutVarint(size);
  PutText(kFamilyName, family.name);
  PutText(kFamilyHelp, family.help);
  // The type is written even when it is 0 for a counter, as FamilySize counts on.
  out_.Put(static_cast<char>(kFamilyType));
  PutVarint(static_cast<std::uint64_t>(TypeNumber(family.type)));
  for (std::size_t i = 0; i < family.metrics.size(); ++i) {
    out_.Put(static_cast<char>(kFamilyMetric));
    PutVarint(metric_sizes_[i]);
    PutMetric(family.type, family.metrics[i]);
  }
  return out_.Finish();
}

// Notes each metric's size for the write that follows.
std::size_t ProtoEncoder::FamilySize(const metrics::MetricFamily& family) {
  metric_sizes_.clear();
  // The 2 is the type field: one tag byte and a number from 0 to 4, which fits in one byte.
  std::size_t size = Delimited(family.name.size()) + Delimited(family.help.size()) + 2;
  for (const metrics::Metric& m : family.metrics) {
    metric_sizes_.push_back(MetricSize(family.type, m));
    size += Delimited(metric_sizes_.back());
  }
  return size;
}

// Labels come first, then the one submessage that fits the type. Just the metric's total size is
// remembered from the first pass; the inner lengths are worked out again here with the same size
// functions.
void ProtoEncoder::PutMetric(metrics::MetricType type, const metrics::Metric& m) {
  for (const metrics::LabelPair& l : m.labels) {
    out_.Put(static_cast<char>(kLabel));
    PutVarint(Delimited(l.name.size()) + Delimited(l.value.size()));
    PutText(kLabelName, l.name);
    PutText(kLabelValue, l.value);
  }
  switch (type) {
    case metrics::MetricType::Summary:
      out_.Put(static_cast<char>(kSummary));
      PutVarint(SummarySize(m));
      out_.Put(static_cast<char>(kSampleCount));
      PutVarint(m.sample_count);
      PutDouble(kSampleSum, m.sample_sum);
      for (const metrics::Quantile& q : m.quantiles) {
        out_.Put(static_cast<char>(kQuantileOrBucket));
        PutVarint(kQuantileSize);
        PutDouble(kQuantileQuantile, q.quantile);
        PutDouble(kQuantileValue, q.value);
      }
      return;
    case metrics::MetricType::Histogram:
      out_.Put(static_cast<char>(kHistogram));
      PutVarint(HistogramSize(m));
      out_.Put(static_cast<char>(kSampleCount));
      PutVarint(m.sample_count);
      PutDouble(kSampleSum, m.sample_sum);
      for (const metrics::Bucket& b : m.buckets) {
        out_.Put(static_cast<char>(kQuantileOrBucket));
        PutVarint(BucketSize(b));
        out_.Put(static_cast<char>(kBucketCount));
        PutVarint(b.cumulative_count);
        PutDouble(kBucketUpperBound, b.upper_bound);
      }
      return;
    default:
      out_.Put(static_cast<char>(ValueTag(type)));
      PutVarint(kDoubleField);
      PutDouble(kValue, m.value);
      return;
  }
}

void ProtoEncoder::PutVarint(std::uint64_t value) {
  char* at = out_.Reserve(kMaxVarint);
  std::size_t n = 0;
  // The low seven bits go first, and the high bit marks that more bytes follow. 300 becomes 0xac
  // 0x02. The last group is written after the loop, so zero still yields one byte.
  for (; value >= 0x80; value >>= 7) at[n++] = static_cast<char>((value & 0x7f) | 0x80);
  at[n++] = static_cast<char>(value);
  out_.Commit(n);
}

// Little-endian on every host, as the wire format has it.
void ProtoEncoder::PutDouble(std::uint8_t tag, double value) {
  char* at = out_.Reserve(kDoubleField);
  at[0] = static_cast<char>(tag);
  auto bits = std::bit_cast<std::uint64_t>(value);
  // Shifting the value instead of copying its memory keeps the byte order independent of the host.
  // 1.0 gives six zero bytes, then 0xf0 and 0x3f.
  for (std::size_t i = 1; i < kDoubleField; ++i, bits >>= 8) {
    at[i] = static_cast<char>(bits & 0xff);
  }
  out_.Commit(kDoubleField);
}

// Empty text is written too, as a tag and a zero length, which matches the 2 bytes Delimited(0)
// counts.
void ProtoEncoder::PutText(std::uint8_t tag, std::string_view text) {
  out_.Put(static_cast<char>(tag));
  PutVarint(text.size());
  out_.Append(text);
}

errors::Status ProtoEncoder::WriteText(const metrics::MetricFamily& family, bool compact,
                                       ByteSink& sink) {
  compact_ = compact;
  // Resetting the depth here makes each family start unindented, whatever an earlier call left
  // behind.
  depth_ = 0;
  out_.Start(sink);
  TextString("name", family.name);
  TextString("help", family.help);
  TextField("type");
  out_.Append(TypeName(family.type));
  TextEndField();
  for (const metrics::Metric& m : family.metrics) {
    TextOpen("metric");
    TextMetric(family.type, m);
    TextClose();
  }
  // Each field has already ended with its own separator, so this adds an empty line after the
  // multi-line form and ends the single line of the compact one, as in "metric { gauge { value: 1
  // } } " and a line feed.
  out_.Put('\n');
  return out_.Finish();
}

void ProtoEncoder::TextMetric(metrics::MetricType type, const metrics::Metric& m) {
  for (const metrics::LabelPair& l : m.labels) {
    TextOpen("label");
    TextString("name", l.name);
    TextString("value", l.value);
    TextClose();
  }
  // Each case opens exactly one block and leaves it open for the TextClose after the switch; a new
  // case must do the same to keep the braces and the depth balanced.
  switch (type) {
    case metrics::MetricType::Summary:
      TextOpen("summary");
      TextCount("sample_count", m.sample_count);
      TextDouble("sample_sum", m.sample_sum);
      for (const metrics::Quantile& q : m.quantiles) {
        TextOpen("quantile");
        TextDouble("quantile", q.quantile);
        TextDouble("value", q.value);
        TextClose();
      }
      break;
    case metrics::MetricType::Histogram:
      TextOpen("histogram");
      TextCount("sample_count", m.sample_count);
      TextDouble("sample_sum", m.sample_sum);
      for (const metrics::Bucket& b : m.buckets) {
        TextOpen("bucket");
        TextCount("cumulative_count", b.cumulative_count);
        TextDouble("upper_bound", b.upper_bound);
        TextClose();
      }
      break;
    case metrics::MetricType::Counter:
      TextOpen("counter");
      TextDouble("value", m.value);
      break;
    case metrics::MetricType::Gauge:
      TextOpen("gauge");
      TextDouble("value", m.value);
      break;
    default:  // untyped, as in the binary form
      TextOpen("untyped");
      TextDouble("value", m.value);
      break;
  }
  TextClose();
}

// The multi-line form indents two spaces a level; the compact form separates by one space and
// leaves one after the last field as well.
void ProtoEncoder::TextIndent() {
  if (compact_) return;
  for (int i = 0; i < depth_; ++i) out_.Append("  ");
}

// Starts a field and leaves it open: the caller writes the value and then calls TextEndField.
void ProtoEncoder::TextField(std::string_view name) {
  TextIndent();
  out_.Append(name);
  out_.Append(": ");
}

void ProtoEncoder::TextEndField() {
  out_.Put(compact_ ? ' ' : '\n');
}

void ProtoEncoder::TextOpen(std::string_view name) {
  TextIndent();
  out_.Append(name);
  out_.Append(compact_ ? " { " : " {\n");
  ++depth_;
}

void ProtoEncoder::TextClose() {
  // The depth drops before the indent so that the closing brace lines up with the name that opened
  // the block.
  --depth_;
  TextIndent();
  out_.Append(compact_ ? "} " : "}\n");
}

// C-style escapes, with three octal digits for every other byte outside printable ASCII
// (UTF-8 included).
void ProtoEncoder::TextString(std::string_view name, std::string_view value) {
  TextField(name);
  out_.Put('"');
  // Start of the run of plain bytes not written yet. Runs go out in one piece when a byte needs an
  // escape: for a"b, the quote at index 1 writes out a, moves the start to 2 and adds the escaped
  // quote, and b follows after the loop.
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
        // The array has no terminating zero, so the length is passed along.
        out_.Append({escaped, 2});
        break;
      }
      default: {
        // The byte 0xc3 becomes \303. Always writing three digits keeps a digit that follows in
        // the text from being read as part of the escape.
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
  TextEndField();
}

void ProtoEncoder::TextDouble(std::string_view name, double value) {
  TextField(name);
  // The number is formatted directly into the reserved space, and just the length actually used is
  // committed.
  out_.Commit(FormatTextDouble(value, out_.Reserve(kMaxDoubleText)));
  TextEndField();
}

void ProtoEncoder::TextCount(std::string_view name, std::uint64_t value) {
  TextField(name);
  // digits10 is 19 for 64 bits, but the largest value has 20 digits, hence the + 1. With that room
  // to_chars cannot run out of space, so its error code is not looked at.
  char* at = out_.Reserve(std::numeric_limits<std::uint64_t>::digits10 + 1);
  out_.Commit(static_cast<std::size_t>(
      std::to_chars(at, at + std::numeric_limits<std::uint64_t>::digits10 + 1, value).ptr - at));
  TextEndField();
}

}  // namespace exposition
