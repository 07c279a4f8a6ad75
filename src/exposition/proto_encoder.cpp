#include "proto_encoder.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include <cstdint>
#include <limits>

#include "metrics.pb.h"

namespace exposition {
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
  out.Clear();  // keeps the repeated elements and strings for reuse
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

ProtoEncoder::ProtoEncoder() : message_(std::make_unique<pb::MetricFamily>()) {}
ProtoEncoder::~ProtoEncoder() = default;

errors::Status ProtoEncoder::WriteDelimited(const metrics::MetricFamily& family, ByteSink& sink) {
  namespace io = google::protobuf::io;
  ToProto(family, *message_);
  const std::size_t size = message_->ByteSizeLong();
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return errors::Fail("protobuf: family " + family.name + " too large to encode");
  }
  const auto size32 = static_cast<std::uint32_t>(size);
  const std::size_t prefix = io::CodedOutputStream::VarintSize32(size32);
  bytes_.resize(prefix + size);
  auto* at = reinterpret_cast<std::uint8_t*>(bytes_.data());
  at = io::CodedOutputStream::WriteVarint32ToArray(size32, at);
  message_->SerializeWithCachedSizesToArray(at);
  return sink.Write(bytes_);
}

errors::Status ProtoEncoder::WriteText(const metrics::MetricFamily& family, bool compact,
                                       ByteSink& sink) {
  ToProto(family, *message_);
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(compact);
  if (!printer.PrintToString(*message_, &bytes_)) {
    return errors::Fail("protobuf: cannot print family " + family.name);
  }
  bytes_.push_back('\n');
  return sink.Write(bytes_);
}

}  // namespace exposition
