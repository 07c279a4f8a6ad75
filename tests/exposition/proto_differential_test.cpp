// Our protocol-buffer encoder against libprotobuf's, byte for byte, in all three forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "libprotobuf_reference.hpp"
#include "proto_encoder.hpp"
#include "recording_sink.hpp"

namespace exposition {
namespace {

using metrics::Metric;
using metrics::MetricFamily;
using metrics::MetricType;
using testing::RecordingSink;

constexpr double kInf = std::numeric_limits<double>::infinity();
// As a varint this takes ten bytes, the longest a 64-bit count can get.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Sets labels and value only; the counts, sum, quantiles and buckets keep the defaults of Metric.
Metric Sample(std::vector<metrics::LabelPair> labels, double value) {
  Metric m;
  m.labels = std::move(labels);
  m.value = value;
  return m;
}

Metric Summary(double sum, std::uint64_t count, std::vector<metrics::Quantile> quantiles) {
  Metric m;
  m.sample_sum = sum;
  m.sample_count = count;
  m.quantiles = std::move(quantiles);
  return m;
}

Metric Histogram(double sum, std::uint64_t count, std::vector<metrics::Bucket> buckets) {
  Metric m;
  m.sample_sum = sum;
  m.sample_count = count;
  m.buckets = std::move(buckets);
  return m;
}

// Shows where two byte strings part, with the bytes around it escaped.
std::string Difference(const std::string& ours, const std::string& theirs) {
  // If one string is a prefix of the other, this ends at the shorter length, and the report points
  // just past its end.
  std::size_t at = 0;
  while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
  auto around = [at](const std::string& s) {
    std::string shown;
    // The window runs from 16 bytes before the mismatch to 16 bytes from it on. The comparison
    // with 16 keeps the unsigned subtraction from wrapping: a mismatch at 5 starts the window at
    // 0, one at 40 shows bytes 24 to 55.
    for (std::size_t i = at < 16 ? 0 : at - 16; i < std::min(s.size(), at + 16); ++i) {
      // Without the step through unsigned char, a byte such as 0xff could widen to a negative int,
      // which %02x would print as eight digits.
      const auto c = static_cast<unsigned char>(s[i]);
      char hex[8];
      std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
      shown += hex;
    }
    return shown;
  };
  return "part at byte " + std::to_string(at) + " of " + std::to_string(ours.size()) + "/" +
         std::to_string(theirs.size()) + "\n  ours:   " + around(ours) +
         "\n  theirs: " + around(theirs);
}

// Encodes each family in all three forms, appends the reference output alongside, and compares the
// totals at the end. Because the encoder is shared across families and forms, anything left over
// from one call shows up as a difference in a later one. A failed ASSERT leaves this function
// only, so a caller's loop still goes on to its next input.
void ExpectSameAsLibprotobuf(const char* what, const std::vector<MetricFamily>& registry) {
  ProtoEncoder encoder;  // one for the whole registry, as a scrape uses it
  RecordingSink delimited, text, compact;
  std::string want_delimited, want_text, want_compact;
  for (const MetricFamily& family : registry) {
    ASSERT_TRUE(encoder.WriteDelimited(family, delimited)) << what;
    ASSERT_TRUE(encoder.WriteText(family, false, text)) << what;
    ASSERT_TRUE(encoder.WriteText(family, true, compact)) << what;
    want_delimited += reference::Delimited(family);
    want_text += reference::Text(family, false);
    want_compact += reference::Text(family, true);
  }
  // A plain truth check keeps raw binary out of the failure message; Difference adds an escaped
  // excerpt instead.
  EXPECT_TRUE(delimited.Bytes() == want_delimited)
      << what << ", delimited: " << Difference(delimited.Bytes(), want_delimited);
  EXPECT_EQ(text.Bytes(), want_text) << what << ", text: " << Difference(text.Bytes(), want_text);
  EXPECT_EQ(compact.Bytes(), want_compact)
      << what << ", compact text: " << Difference(compact.Bytes(), want_compact);
}

// A gauge, a counter, a summary and a histogram that all carry the value.
std::vector<MetricFamily> Carrying(double v) {
  // One number lands in seven double fields: the gauge, the counter, the summary's sum, its
  // quantile and that quantile's value, and the histogram's sum and bucket bound.
  return {
      {"g", "", MetricType::Gauge, {Sample({}, v)}},
      {"c", "", MetricType::Counter, {Sample({{"a", "b"}}, v)}},
      {"s", "", MetricType::Summary, {Summary(v, 1, {{v, v}})}},
      {"h", "", MetricType::Histogram, {Histogram(v, 1, {{v, 1}})}},
  };
}

// One named input. Its families go through a single encoder in the order given, and the name
// labels any failure.
struct Registry {
  const char* what;
  std::vector<MetricFamily> families;
};

TEST(ProtoEncoderAgainstLibprotobuf, Registries) {
  // The last letter must stay in a literal of its own: a hex escape takes in every hex digit after
  // it, so \x1fa would be read as one escape. The embedded NUL is why the row using this array
  // passes a length, one less than sizeof to drop the terminator.
  static constexpr char kControl[] =
      "nul \0 soh \x01 esc \x1b"
      " del \x7f us \x1f"
      "a";
  const std::string long_value(5000, 'v');  // beyond one buffer, and a three-byte length prefix
  MetricFamily many{"many", "Many samples.", MetricType::Gauge, {}};
  // The index serves as both label and value, so a sample lost, repeated or out of order changes
  // the bytes.
  for (int i = 0; i < 300; ++i) many.metrics.push_back(Sample({{"i", std::to_string(i)}}, i));

  // The rows vary structure as well as content: families without samples, summaries without
  // quantiles, and histograms with and without a +Inf bucket of their own. The bucket count of
  // 2^35 needs 36 bits and so a six-byte varint. In the UTF-8 row the literals are split before 7
  // and 1 because those digits would otherwise join the hex escape in front of them.
  const Registry registries[] = {
      {"exporter-like families",
       {{"process_open_fds",
         "Number of open file descriptors.",
         MetricType::Gauge,
         {Sample({}, 12)}},
        {"siemens_pac3100_voltage",
         "Voltage in V",
         MetricType::Gauge,
         {Sample({{"device", "device0"}, {"phases", "A_B"}}, 398.70001220703125),
          Sample({{"device", "device0"}, {"phases", "A_N"}}, 230.1999969482422)}},
        {"scrapes_total",
         "Total number of scrapes by HTTP status code.",
         MetricType::Counter,
         {Sample({{"code", "200"}}, 1), Sample({{"code", "500"}}, 0)}}}},
      {"empty family, empty name and help", {{"", "", MetricType::Gauge, {}}}},
      {"every kind empty",
       {{"a", "x", MetricType::Counter, {}},
        {"b", "x", MetricType::Summary, {}},
        {"c", "x", MetricType::Untyped, {}},
        {"d", "x", MetricType::Histogram, {}}}},
      {"C escapes in help",
       {{"e",
         "quote \" apostrophe ' backslash \\ lf \n cr \r tab \t end",
         MetricType::Gauge,
         {Sample({}, 1)}}}},
      {"control bytes and DEL in octal",
       {{"o", std::string(kControl, sizeof kControl - 1), MetricType::Gauge, {Sample({}, 1)}}}},
      {"UTF-8 bytes in octal, also a digit after an escape",
       {{"u",
         "\xc3\xa4\xe2\x82\xac"
         "7 \xf0\x9f\x94\x8c",
         MetricType::Gauge,
         {Sample({{"phase",
                   "\xce\xa6"
                   "1"}},
                 1)}}}},
      {"invalid UTF-8 and the byte 0xff",
       {{"i", "\xff\xfe\x80 \xc3", MetricType::Gauge, {Sample({{"v", "\xc0\xaf"}}, 1)}}}},
      {"label values with escapes, empty names and values",
       {{"l",
         "",
         MetricType::Counter,
         {Sample({{"a", "x\"y\\z\n"}, {"b", ""}, {"", "'"}}, 2), Sample({{"", ""}}, 3)}}}},
      {"summaries",
       {{"gc_seconds",
         "Pauses.",
         MetricType::Summary,
         {Summary(0.0125, 42, {{0, 1e-05}, {0.25, 0.0001}, {0.5, 0.001}, {0.75, 0.01}, {1, 0.5}}),
          Summary(0, 0, {}), Summary(1, kMaxCount, {{0.5, 2}})}}}},
      {"histograms",
       {{"latency",
         "Latency.",
         MetricType::Histogram,
         {Histogram(12.5, 7, {{0.5, 2}, {1, 5}}), Histogram(3, 3, {{1, 1}, {kInf, 3}}),
          Histogram(0, 0, {}),
          Histogram(1, kMaxCount, {{-kInf, 0}, {1e300, std::uint64_t{1} << 35}})}}}},
      {"untyped", {{"x", "Untyped.", MetricType::Untyped, {Sample({{"k", "v"}}, -0.5)}}}},
      {"many samples: two-byte length prefixes, several buffers", {many}},
      {"a value longer than the buffer",
       {{"long", long_value, MetricType::Gauge, {Sample({{"v", long_value}}, 1)}}}},
  };
  for (const Registry& r : registries) ExpectSameAsLibprotobuf(r.what, r.families);
}

// TextFormat prints doubles as printf's %.15g, or %.17g where 15 digits do not read back;
// the binary form carries the bits as they are.
TEST(ProtoEncoderAgainstLibprotobuf, Numbers) {
  // Several rows look alike by value but not by bits: -0.0 equals 0 yet has its sign bit set,
  // which the binary form must keep. For the text forms, 0.1 reads back from 15 digits, while
  // 0.30000000000000004 would shrink to 0.3, a different double, and so needs 17.
  const double numbers[] = {
      0,
      -0.0,
      1,
      -1,
      0.1,
      0.30000000000000004,  // needs 17 digits
      1.0 / 3,
      2.0 / 3,
      50,
      230.1999969482422,
      100000,
      123456,
      1234567,
      1e15,
      1e16,
      1e21,
      123456789012345678.0,
      9007199254740993.0,  // 2^53 + 1, not a double: 2^53
      0.0001,
      0.00001,
      1e-7,
      1.5e-300,
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::denorm_min(),
      4.9406564584124654e-320,  // subnormal
      2.2250738585072009e-308,  // the largest subnormal
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(),
      18446744073709551615.0,
      kInf,
      -kInf,
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::signaling_NaN(),
  };
  for (double v : numbers) {
    // std::to_string prints six decimals, so 1e-7 appears as 0.000000; the bit pattern after it
    // tells such rows apart.
    const std::string what =
        "value " + std::to_string(v) + " (" + std::to_string(std::bit_cast<std::uint64_t>(v)) + ")";
    ExpectSameAsLibprotobuf(what.c_str(), Carrying(v));
  }
}

// A varint holds seven bits per byte. So 127 is the last count that fits in one byte and 16383 the
// last in two, 128 and 16384 are the first to need one more, and 2^63 and the maximum take ten.
TEST(ProtoEncoderAgainstLibprotobuf, CountsAndLengthsAtVarintBoundaries) {
  for (std::uint64_t count :
       {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{16383},
        std::uint64_t{16384}, std::uint64_t{1} << 63, kMaxCount}) {
    const std::string what = "count " + std::to_string(count);
    // The count is used three times: as the summary's count, the histogram's count and the
    // cumulative count of its bucket.
    ExpectSameAsLibprotobuf(
        what.c_str(), {{"s", "", MetricType::Summary, {Summary(1, count, {})}},
                       {"h", "", MetricType::Histogram, {Histogram(1, count, {{1, count}})}}});
  }
  // These lengths sit on the boundaries of the help string's own prefix. The family around it is a
  // few bytes longer, so with 127 bytes of help the outer prefix already takes two bytes.
  for (std::size_t length :
       {std::size_t{127}, std::size_t{128}, std::size_t{16383}, std::size_t{16384}}) {
    const std::string what = "help of " + std::to_string(length) + " bytes";
    ExpectSameAsLibprotobuf(what.c_str(), {{"g", std::string(length, 'h'), MetricType::Gauge, {}}});
  }
}

// A client that goes away mid-family: the error comes back and nothing after it is written.
TEST(ProtoEncoder, StopsAtFirstFailedWrite) {
  // The help has to be long enough to need a second write, as the sink below accepts one and fails
  // from then on.
  const std::string long_help(10000, 'h');
  const MetricFamily family{"g", long_help, MetricType::Gauge, {Sample({}, 1)}};
  // Form 0 is the delimited binary, 1 the ordinary text and 2 the compact text.
  for (int form = 0; form < 3; ++form) {
    ProtoEncoder encoder;
    RecordingSink sink(1);
    const errors::Status written = form == 0 ? encoder.WriteDelimited(family, sink)
                                             : encoder.WriteText(family, form == 2, sink);
    ASSERT_FALSE(written) << "form " << form;
    EXPECT_EQ(written.error().Text(), "write: broken pipe");
    // The sink does not record a write it refuses, so this counts the one it accepted.
    EXPECT_EQ(sink.writes.size(), 1u) << "form " << form;
    const std::string whole =
        form == 0 ? reference::Delimited(family) : reference::Text(family, form == 2);
    // What got through must be the start of the full encoding. For the delimited form that covers
    // the length prefix, which has to give the size of the whole family although only part of it
    // arrived.
    EXPECT_EQ(whole.substr(0, sink.Bytes().size()), sink.Bytes()) << "form " << form;
  }
}

}  // namespace
}  // namespace exposition
