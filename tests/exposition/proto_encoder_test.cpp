/*
 * Writes families with ProtoEncoder, reads the bytes back with libprotobuf and compares the result
 * with the input. Families supplies the shared input, RecordingSink catches the output, FromProto
 * turns the parsed messages back into the metrics model, and ExpectSame judges them field by
 * field. Some tests pick families by index, so their order matters: 0 is the counter, 1 the large
 * gauge and 4 the untyped family. The last test compares compact text with a literal string
 * instead.
 */
#include "proto_encoder.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto_parse.hpp"
#include "recording_sink.hpp"

namespace exposition {
namespace {

using metrics::MetricFamily;
using metrics::MetricType;
using testing::RecordingSink;

// Two NaN values count as equal, because NaN == NaN is false and the gauge in Families holds one.
// Sums, quantiles and buckets are compared plainly, so a NaN there would make a sample differ from
// its own copy.
bool Same(const metrics::Metric& a, const metrics::Metric& b) {
  if (a.labels != b.labels || a.sample_count != b.sample_count) return false;
  if (!(a.value == b.value || (std::isnan(a.value) && std::isnan(b.value)))) return false;
  if (a.sample_sum != b.sample_sum || a.quantiles.size() != b.quantiles.size()) return false;
  for (std::size_t i = 0; i < a.quantiles.size(); ++i) {
    if (a.quantiles[i].quantile != b.quantiles[i].quantile) return false;
    if (a.quantiles[i].value != b.quantiles[i].value) return false;
  }
  if (a.buckets.size() != b.buckets.size()) return false;
  for (std::size_t i = 0; i < a.buckets.size(); ++i) {
    if (a.buckets[i].upper_bound != b.buckets[i].upper_bound) return false;
    if (a.buckets[i].cumulative_count != b.buckets[i].cumulative_count) return false;
  }
  return true;
}

void ExpectSame(const MetricFamily& a, const MetricFamily& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.help, b.help);
  EXPECT_EQ(a.type, b.type);
  // This has to be an ASSERT: the loop below indexes both lists by the length of the first.
  ASSERT_EQ(a.metrics.size(), b.metrics.size()) << a.name;
  for (std::size_t i = 0; i < a.metrics.size(); ++i) {
    EXPECT_TRUE(Same(a.metrics[i], b.metrics[i])) << a.name << " sample " << i;
  }
}

metrics::Metric Sample(std::vector<metrics::LabelPair> labels, double value) {
  metrics::Metric m;
  m.labels = std::move(labels);
  m.value = value;
  return m;
}

std::vector<MetricFamily> Families() {
  metrics::Metric summary;
  summary.labels = {{"x", "y"}};
  summary.sample_count = 9;
  summary.sample_sum = 1.5;
  summary.quantiles = {{0, 0.1}, {1, 0.9}};
  metrics::Metric histogram;
  histogram.sample_count = 4;
  histogram.sample_sum = 2;
  histogram.buckets = {{1, 3}, {std::numeric_limits<double>::infinity(), 4}};
  std::vector<MetricFamily> families = {
      {"c_total",
       "Counts.",
       MetricType::Counter,
       {Sample({{"code", "200"}}, 3), Sample({{"code", "500"}}, 0)}},
      {"g",
       "Gauge \"help\"\n",
       MetricType::Gauge,
       {Sample({{"a", "1"}, {"b", "\xc3\xa4"}}, std::nan(""))}},
      {"s", "Summary.", MetricType::Summary, {summary}},
      {"h", "Histogram.", MetricType::Histogram, {histogram}},
      {"u", "", MetricType::Untyped, {Sample({}, -0.5)}},
  };
  // Many samples, so the length prefix needs more than one byte.
  for (int i = 0; i < 100; ++i) {
    // Index 1 is the gauge. Its NaN sample stays in front, and the family ends up with 101
    // samples.
    families[1].metrics.push_back(Sample({{"a", std::to_string(i)}}, i * 1.5));
  }
  return families;
}

TEST(ProtoEncoder, DelimitedFamiliesParseBackEqual) {
  const auto families = Families();
  ProtoEncoder encoder;
  RecordingSink sink;
  for (const auto& f : families) ASSERT_TRUE(encoder.WriteDelimited(f, sink));
  ASSERT_EQ(sink.writes.size(), families.size()) << "one write per family";
  const auto parsed = testing::ParseDelimited(sink.Bytes());
  ASSERT_EQ(parsed.size(), families.size());
  for (std::size_t i = 0; i < families.size(); ++i) {
    ExpectSame(testing::FromProto(parsed[i]), families[i]);
    // Each family has at least one sample, so metric(0) exists.
    EXPECT_FALSE(parsed[i].metric(0).has_timestamp_ms());
  }
  // Sample 1 is the one for code 500, with value 0. Reading value() would give 0 for a missing
  // field too, so only the presence check tells a zero that was sent from one left out.
  EXPECT_TRUE(parsed[0].metric(1).counter().has_value()) << "a zero is still sent";
}

// The large gauge goes first and the one-sample untyped family second, through the same encoder,
// so stale samples or fields would show in the second output.
TEST(ProtoEncoder, ReusedMessageCarriesNothingOver) {
  const auto families = Families();
  ProtoEncoder encoder;
  RecordingSink first;
  ASSERT_TRUE(encoder.WriteDelimited(families[1], first));
  RecordingSink second;
  ASSERT_TRUE(encoder.WriteDelimited(families[4], second));
  const auto parsed = testing::ParseDelimited(second.Bytes());
  ASSERT_EQ(parsed.size(), 1u);
  ExpectSame(testing::FromProto(parsed[0]), families[4]);
  // FromProto would hide a leftover gauge, since it reads untyped after gauge and overwrites the
  // value. Hence this look at the message itself.
  EXPECT_FALSE(parsed[0].metric(0).has_gauge());
}

TEST(ProtoEncoder, TextFormsParseBackAndEndWithLineFeed) {
  const auto families = Families();
  for (bool compact : {false, true}) {
    ProtoEncoder encoder;
    for (const auto& f : families) {
      // The parser below reads one message from the whole string, so each family needs a sink of
      // its own.
      RecordingSink sink;
      ASSERT_TRUE(encoder.WriteText(f, compact, sink));
      const std::string text = sink.Bytes();
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      if (compact) {
        // The first line feed must also be the last byte. The gauge's help contains a line feed,
        // so this fails if it is not escaped.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "compact text is one line: " << text;
      }
      io::prometheus::client::MetricFamily parsed;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &parsed)) << text;
      ExpectSame(testing::FromProto(parsed), f);
    }
  }
}

TEST(ProtoEncoder, TextFormShowsFieldNames) {
  const MetricFamily gauge{"up", "Up.", MetricType::Gauge, {Sample({{"job", "x"}}, 1)}};
  ProtoEncoder encoder;
  RecordingSink sink;
  ASSERT_TRUE(encoder.WriteText(gauge, true, sink));
  // Compact text leaves a space after each closing brace, and so also one before the final line
  // feed.
  EXPECT_EQ(sink.Bytes(),
            "name: \"up\" help: \"Up.\" type: GAUGE metric { label { name: \"job\" value: \"x\" } "
            "gauge { value: 1 } } \n");
}

}  // namespace
}  // namespace exposition
