// The protocol-buffer forms of a metric family: length-delimited binary, text and compact text.
#pragma once

#include <memory>
#include <string>

#include "byte_sink.hpp"
#include "errors/errors.hpp"
#include "metrics/model.hpp"

namespace io::prometheus::client {
class MetricFamily;
}

namespace exposition {

// Converts a gathered family into the message, reusing the message's storage.
void ToProto(const metrics::MetricFamily& family, io::prometheus::client::MetricFamily& out);

// Keeps one message and one byte buffer between families and scrapes, so a steady registry is
// encoded without allocating. One encoder serves one scrape at a time.
class ProtoEncoder {
 public:
  ProtoEncoder();
  ~ProtoEncoder();
  ProtoEncoder(const ProtoEncoder&) = delete;
  ProtoEncoder& operator=(const ProtoEncoder&) = delete;

  // Varint length, then the serialised family.
  errors::Status WriteDelimited(const metrics::MetricFamily& family, ByteSink& sink);
  // The family in protocol-buffer text format (on one line when compact), then a line feed.
  errors::Status WriteText(const metrics::MetricFamily& family, bool compact, ByteSink& sink);

 private:
  std::unique_ptr<io::prometheus::client::MetricFamily> message_;
  std::string bytes_;
};

}  // namespace exposition
