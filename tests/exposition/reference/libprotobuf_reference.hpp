// The protocol-buffer forms as libprotobuf writes them, for the tests, benchmarks and fuzz
// targets that hold our encoder against the library. The exporter never links this.
#pragma once

#include <string>

#include "metrics.pb.h"
#include "metrics/model.hpp"

namespace exposition::reference {

// Converts a gathered family into the message, every field set (zeros and empty texts too).
void ToProto(const metrics::MetricFamily& family, io::prometheus::client::MetricFamily& out);

// Varint length, then the serialised family.
std::string Delimited(const metrics::MetricFamily& family);

// TextFormat's default printer (on one line when compact), then a line feed.
std::string Text(const metrics::MetricFamily& family, bool compact);

}  // namespace exposition::reference
