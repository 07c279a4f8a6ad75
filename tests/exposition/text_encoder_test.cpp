/*
 * Compares TextEncoder's output with exact strings and watches how that output reaches the sink.
 * RecordingSink keeps each write apart, so the tests can check the joined text as well as the
 * number and size of the writes. LargeFamily builds input that does not fit one buffer, for the
 * flushing and the failure test. Both of those reuse one encoder for several families, which must
 * start afresh each time, even after a failed write.
 */
#include "text_encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "recording_sink.hpp"

namespace exposition {
namespace {

using metrics::LabelPair;
using metrics::Metric;
using metrics::MetricFamily;
using metrics::MetricType;
using testing::RecordingSink;

Metric Sample(std::vector<LabelPair> labels, double value) {
  Metric m;
  m.labels = std::move(labels);
  m.value = value;
  return m;
}

// One family with the exact text expected for it; the name is printed when the case fails.
struct TextCase {
  const char* what;
  MetricFamily family;
  std::string text;
};

TEST(TextEncoder, WritesFamilies) {
  Metric summary;
  summary.labels = {{"device", "d0"}};
  // Counts follow the same notation as values, so this one is expected as 1.234567e+06.
  summary.sample_count = 1234567;
  summary.sample_sum = 0.25;
  summary.quantiles = {{0, 0.001}, {0.5, 0.002}, {1, 1e-05}};
  Metric bare_summary;
  bare_summary.sample_count = 2;
  bare_summary.sample_sum = 3;
  bare_summary.quantiles = {{0.25, 1}};
  Metric histogram;
  histogram.sample_count = 7;
  histogram.sample_sum = 12.5;
  // There is no +Inf bucket here, so the encoder has to add one from sample_count: after the
  // cumulative counts 2 and 5 comes 7.
  histogram.buckets = {{0.5, 2}, {1, 5}};
  Metric closed_histogram;
  closed_histogram.labels = {{"a", "b"}};
  closed_histogram.sample_count = 3;
  closed_histogram.sample_sum = 1;
  // This list already ends with +Inf, and the expected text has that line just once.
  closed_histogram.buckets = {{1, 1}, {std::numeric_limits<double>::infinity(), 3}};

  // Escaping differs by place: backslash and line feed are escaped in both help and label values,
  // but a double quote only in label values. An empty help still leaves the space after the name.
  // The quantile and le labels come after the sample's own labels, and the sum and count lines
  // carry only the latter.
  const TextCase cases[] = {
      {"gauge without labels",
       {"up", "Whether it is up.", MetricType::Gauge, {Sample({}, 1)}},
       "# HELP up Whether it is up.\n# TYPE up gauge\nup 1\n"},
      {"counter with labels, values as given",
       {"requests_total",
        "Total.",
        MetricType::Counter,
        {Sample({{"code", "200"}}, 0), Sample({{"code", "500"}}, 12345678)}},
       "# HELP requests_total Total.\n# TYPE requests_total counter\n"
       "requests_total{code=\"200\"} 0\nrequests_total{code=\"500\"} 1.2345678e+07\n"},
      {"untyped, several labels, special values",
       {"x",
        "",
        MetricType::Untyped,
        {Sample({{"a", "1"}, {"b", "2"}}, std::nan("")),
         Sample({{"a", "1"}, {"b", "3"}}, -std::numeric_limits<double>::infinity())}},
       "# HELP x \n# TYPE x untyped\nx{a=\"1\",b=\"2\"} NaN\nx{a=\"1\",b=\"3\"} -Inf\n"},
      {"escaping of help and label values",
       {"esc",
        "back\\slash \"quoted\"\nnext",
        MetricType::Gauge,
        {Sample({{"path", "C:\\dir\n\"x\""}}, 2)}},
       "# HELP esc back\\\\slash \"quoted\"\\nnext\n# TYPE esc gauge\n"
       "esc{path=\"C:\\\\dir\\n\\\"x\\\"\"} 2\n"},
      {"summary with and without labels",
       {"pause_seconds", "Pauses.", MetricType::Summary, {bare_summary, summary}},
       "# HELP pause_seconds Pauses.\n# TYPE pause_seconds summary\n"
       "pause_seconds{quantile=\"0.25\"} 1\n"
       "pause_seconds_sum 3\n"
       "pause_seconds_count 2\n"
       "pause_seconds{device=\"d0\",quantile=\"0\"} 0.001\n"
       "pause_seconds{device=\"d0\",quantile=\"0.5\"} 0.002\n"
       "pause_seconds{device=\"d0\",quantile=\"1\"} 1e-05\n"
       "pause_seconds_sum{device=\"d0\"} 0.25\n"
       "pause_seconds_count{device=\"d0\"} 1.234567e+06\n"},
      {"histogram, +Inf bucket added only when missing",
       {"latency", "Latency.", MetricType::Histogram, {histogram, closed_histogram}},
       "# HELP latency Latency.\n# TYPE latency histogram\n"
       "latency_bucket{le=\"0.5\"} 2\n"
       "latency_bucket{le=\"1\"} 5\n"
       "latency_bucket{le=\"+Inf\"} 7\n"
       "latency_sum 12.5\n"
       "latency_count 7\n"
       "latency_bucket{a=\"b\",le=\"1\"} 1\n"
       "latency_bucket{a=\"b\",le=\"+Inf\"} 3\n"
       "latency_sum{a=\"b\"} 1\n"
       "latency_count{a=\"b\"} 3\n"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    TextEncoder encoder;
    ASSERT_TRUE(encoder.WriteFamily(c.family, sink)) << c.what;
    EXPECT_EQ(sink.Bytes(), c.text) << c.what;
  }
}

// Label and value are both the index, so with 1000 samples the last line is big{i="999"} 999,
// which the flushing test looks for.
MetricFamily LargeFamily(std::size_t samples) {
  MetricFamily f{"big", "Many samples.", MetricType::Gauge, {}};
  for (std::size_t i = 0; i < samples; ++i) {
    f.metrics.push_back(Sample({{"i", std::to_string(i)}}, static_cast<double>(i)));
  }
  return f;
}

// Each family ends with a flush of its own, and no write is larger than the buffer.
TEST(TextEncoder, FlushesPerFamilyThroughFixedBuffer) {
  const MetricFamily small{"a", "A.", MetricType::Gauge, {Sample({}, 1)}};
  const MetricFamily big = LargeFamily(1000);
  TextEncoder encoder;
  RecordingSink sink;
  ASSERT_TRUE(encoder.WriteFamily(small, sink));
  // An ASSERT, because the next line reads writes[0].
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], "# HELP a A.\n# TYPE a gauge\na 1\n");
  ASSERT_TRUE(encoder.WriteFamily(big, sink));
  ASSERT_TRUE(encoder.WriteFamily(small, sink));
  // Three writes would mean one per family; more than three shows that the large family was split.
  EXPECT_GT(sink.writes.size(), 3u);
  // Visits the writes between the first and the last, which belong to the large family. Adding 1
  // to i, rather than subtracting from the size, avoids unsigned wrap if the list is empty.
  for (std::size_t i = 1; i + 1 < sink.writes.size(); ++i) {
    EXPECT_LE(sink.writes[i].size(), TextEncoder::kBufferSize);
  }
  // The small family must go out alone the second time too, with no tail of the large one in front
  // of it.
  EXPECT_EQ(sink.writes.back(), sink.writes.front());
  const std::string text = sink.Bytes();
  // The last large sample must run straight into the next header, with nothing lost or added where
  // the families meet.
  EXPECT_NE(text.find("big{i=\"999\"} 999\n# HELP a A.\n"), std::string::npos);
}

TEST(TextEncoder, StopsAtFirstFailedWrite) {
  const MetricFamily big = LargeFamily(1000);
  TextEncoder encoder;
  // Two writes succeed and the third fails, so the family has to be large enough to need at least
  // three.
  RecordingSink sink(2);
  const auto st = encoder.WriteFamily(big, sink);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write: broken pipe");
  // Refused writes are not recorded, so these are the two that got through.
  EXPECT_EQ(sink.writes.size(), 2u);

  // The encoder is whole again for the next scrape.
  RecordingSink next;
  const MetricFamily small{"a", "A.", MetricType::Gauge, {Sample({}, 1)}};
  // Bytes still buffered from the failed family would appear in front of this text.
  ASSERT_TRUE(encoder.WriteFamily(small, next));
  EXPECT_EQ(next.Bytes(), "# HELP a A.\n# TYPE a gauge\na 1\n");
}

}  // namespace
}  // namespace exposition
