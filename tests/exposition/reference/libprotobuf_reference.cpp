#include "libprotobuf_reference.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include <cstdint>
#include <stdexcept>

namespace exposition::reference {
namespace {

namespace pb = io::prometheus::client;

pb::MetricType ProtoType(metrics::MetricType type) {
  switch (type) {
    case metrics::MetricType::Counter:
      return pb::COUNTER;
    case metrics::MetricType::Gauge:
      return pb::GAUGE;
    case metrics::MetricType::Summary:
      return pb::SUMMARY;
    case metrics::MetricType::Histogram:
      return pb::HISTOGRAM;
    case metrics::MetricType::Untyped:
      break;
  }
  return pb::UNTYPED;
}

void FillValue(metrics::MetricType type, const metrics::Metric& in, pb::Metric& out) {
  switch (type) {
    case metrics::MetricType::Counter:
      out.mutable_counter()->set_value(in.value);
      return;
    case metrics::MetricType::Gauge:
      out.mutable_gauge()->set_value(in.value);
      return;
    case metrics::MetricType::Summary: {
      pb::Summary& s = *out.mutable_summary();
      s.set_sample_count(in.sample_count);
      s.set_sample_sum(in.sample_sum);
      for (const metrics::Quantile& q : in.quantiles) {
        pb::Quantile& pq = *s.add_quantile();
        pq.set_quantile(q.quantile);
        pq.set_value(q.value);
      }
      return;
    }
    case metrics::MetricType::Histogram: {
      pb::Histogram& h = *out.mutable_histogram();
      h.set_sample_count(in.sample_count);
      h.set_sample_sum(in.sample_sum);
      for (const metrics::Bucket& b : in.buckets) {
        pb::Bucket& pbk = *h.add_bucket();
        pbk.set_cumulative_count(b.cumulative_count);
        pbk.set_upper_bound(b.upper_bound);
      }
      return;
    }
    case metrics::MetricType::Untyped:
      out.mutable_untyped()->set_value(in.value);
      return;
  }
}

}  // namespace

void ToProto(const metrics::MetricFamily& family, pb::MetricFamily& out) {
  out.Clear();
  out.set_name(family.name);
  out.set_help(family.help);
  out.set_type(ProtoType(family.type));
  for (const metrics::Metric& metric : family.metrics) {
    pb::Metric& m = *out.add_metric();
    for (const metrics::LabelPair& label : metric.labels) {
      pb::LabelPair& l = *m.add_label();
      l.set_name(label.name);
      l.set_value(label.value);
    }
    FillValue(family.type, metric, m);
  }
}

std::string Delimited(const metrics::MetricFamily& family) {
  namespace io = google::protobuf::io;
  pb::MetricFamily message;
  ToProto(family, message);
  const auto size = static_cast<std::uint32_t>(message.ByteSizeLong());
  std::string bytes(io::CodedOutputStream::VarintSize32(size) + size, '\0');
  auto* at = reinterpret_cast<std::uint8_t*>(bytes.data());
  at = io::CodedOutputStream::WriteVarint32ToArray(size, at);
  message.SerializeWithCachedSizesToArray(at);
  return bytes;
}

std::string Text(const metrics::MetricFamily& family, bool compact) {
  pb::MetricFamily message;
  ToProto(family, message);
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(compact);
  std::string text;
  if (!printer.PrintToString(message, &text)) throw std::runtime_error("TextFormat failed");
  text.push_back('\n');
  return text;
}

}  // namespace exposition::reference
