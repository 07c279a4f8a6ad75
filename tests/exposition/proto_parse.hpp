// Reads length-delimited MetricFamily messages back with libprotobuf, into the gathering model.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "metrics.pb.h"
#include "metrics/model.hpp"

namespace exposition::testing {

// Flattens whichever value message is present into one sample; what the message lacks keeps the
// model's default. Should several be present, the later check wins: untyped over counter over
// gauge, and histogram over summary for count and sum.
inline metrics::MetricFamily FromProto(const io::prometheus::client::MetricFamily& in) {
  namespace pb = io::prometheus::client;
  metrics::MetricFamily out;
  out.name = in.name();
  out.help = in.help();
  // The cast carries the number over as it is, so both enums must number their types alike.
  out.type = static_cast<metrics::MetricType>(in.type());
  for (const pb::Metric& m : in.metric()) {
    metrics::Metric& sample = out.metrics.emplace_back();
    for (const pb::LabelPair& l : m.label()) sample.labels.push_back({l.name(), l.value()});
    if (m.has_gauge()) sample.value = m.gauge().value();
    if (m.has_counter()) sample.value = m.counter().value();
    if (m.has_untyped()) sample.value = m.untyped().value();
    if (m.has_summary()) {
      sample.sample_count = m.summary().sample_count();
      sample.sample_sum = m.summary().sample_sum();
      for (const pb::Quantile& q : m.summary().quantile()) {
        sample.quantiles.push_back({q.quantile(), q.value()});
      }
    }
    if (m.has_histogram()) {
      sample.sample_count = m.histogram().sample_count();
      sample.sample_sum = m.histogram().sample_sum();
      for (const pb::Bucket& b : m.histogram().bucket()) {
        sample.buckets.push_back({b.upper_bound(), b.cumulative_count()});
      }
    }
  }
  return out;
}

// Every family of a delimited body; fails the test on a malformed one.
inline std::vector<io::prometheus::client::MetricFamily> ParseDelimited(std::string_view body) {
  // The stream reads from the body in place and counts in int, so the body must stay alive during
  // the loop and its size must fit an int.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::vector<io::prometheus::client::MetricFamily> families;
  while (in.CurrentPosition() < static_cast<int>(body.size())) {
    std::uint32_t size = 0;
    if (!in.ReadVarint32(&size)) {
      ADD_FAILURE() << "bad length prefix at " << in.CurrentPosition();
      break;
    }
    // The limit makes the parser see the end of input after this family; without it, parsing would
    // run on into the next prefix.
    const auto limit = in.PushLimit(static_cast<int>(size));
    // A true result from the parse alone does not prove that it stopped at the limit, so
    // ConsumedEntireMessage is asked too. On failure the entry just added stays in the result.
    if (!families.emplace_back().ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
      ADD_FAILURE() << "bad family at " << in.CurrentPosition();
      break;
    }
    // Until the old limit is back, the next prefix could not be read.
    in.PopLimit(limit);
  }
  return families;
}

}  // namespace exposition::testing
