/*
 * Serves one scrape: gathers the registry into a reused scratch object, then sends the families in
 * the negotiated format or a plain text 500. Body bytes go from an encoder, through the gzip
 * writer when one is used, into a StatusRecorder, which passes them to the response and notes the
 * status for the scrape counter. The handler's own counter and gauge live in the registry it
 * gathers, so a scrape sees itself in flight but is counted only after its body.
 */
#include "exposition/handler.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "byte_sink.hpp"
#include "errors/errors.hpp"
#include "gzip_writer.hpp"
#include "metrics/vec.hpp"
#include "negotiation.hpp"
#include "pool.hpp"
#include "proto_encoder.hpp"
#include "text_encoder.hpp"

namespace exposition {
namespace {

// One for each serving loop the server runs at most; scrapes past them make their own.
constexpr std::size_t kKeptScratch = 4;
constexpr std::string_view kErrorPreamble = "An error has occurred while serving metrics:\n\n";

constexpr std::string_view kRequestsTotalName = "metrics_handler_requests_total";
constexpr std::string_view kRequestsInFlightName = "metrics_handler_requests_in_flight";
constexpr std::string_view kRequestsTotalHelp = "Total number of scrapes by HTTP status code.";
constexpr std::string_view kRequestsInFlightHelp = "Current number of scrapes being served.";

metrics::Opts Named(std::string_view name, std::string_view help) {
  metrics::Opts opts;
  opts.Name = name;
  opts.Help = help;
  return opts;
}

// Everything one scrape needs besides the registry, reused by later scrapes.
struct Scratch {
  metrics::Gathered gathered;
  TextEncoder text;
  ProtoEncoder proto;
  std::optional<GzipWriter> gzip;  // made on the first compressed scrape
  Negotiator negotiator;
};

// Records the status the handler sets, or 200 when body data goes out first.
class StatusRecorder final : public ByteSink {
 public:
  explicit StatusRecorder(httpapi::ResponseWriter& w) : w_(w) {}

  httpapi::ResponseWriter& Writer() { return w_; }

  void WriteHeader(int status) {
    // The first status is the one counted, though each call is passed on.
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }

  errors::Status Write(std::span<const char> bytes) override {
    if (status_ == 0) status_ = 200;
    return w_.Write(bytes);
  }

  // The scrape counter's code value.
  int Status() const { return status_ == 0 ? 200 : status_; }

 private:
  httpapi::ResponseWriter& w_;
  int status_ = 0;
};

// A second handler on the same registry gets the vector the first one registered, so both count
// into the same metrics. When the cast gives null, control ends in Misuse, which must not return,
// as no value follows it.
template <class Vec>
std::shared_ptr<Vec> RegisterOrReuse(metrics::Registry& registry, std::shared_ptr<Vec> vec) {
  auto registered = registry.Register(vec);
  if (registered) return vec;
  if (auto same = std::dynamic_pointer_cast<Vec>(registered.error().existing)) return same;
  errors::Misuse(registered.error().error.Text());
}

class MetricsHandler {
 public:
  explicit MetricsHandler(metrics::Registry& registry);
  void Serve(httpapi::ResponseWriter& w, const httpapi::Request& r);

 private:
  void WriteGatherError(StatusRecorder& out, const errors::Error& err);
  void WriteFamilies(StatusRecorder& out, const httpapi::Request& r, Scratch& scratch);
  void Count(int status);

  metrics::Registry& registry_;
  std::shared_ptr<metrics::CounterVec> requests_;
  std::shared_ptr<metrics::GaugeVec> in_flight_family_;
  // These point into the two vectors above, which must stay declared first: members are
  // initialised in declaration order, and the pointers are looked up through them.
  metrics::Counter* code_200_;
  metrics::Counter* code_500_;
  metrics::Counter* code_503_;
  metrics::Gauge* in_flight_;
  Pool<Scratch, kKeptScratch> scratch_;
};

MetricsHandler::MetricsHandler(metrics::Registry& registry)
    : registry_(registry),
      requests_(RegisterOrReuse(
          registry,
          metrics::CounterVec::New(Named(kRequestsTotalName, kRequestsTotalHelp), {"code"}))),
      in_flight_family_(RegisterOrReuse(
          registry,
          metrics::GaugeVec::New(Named(kRequestsInFlightName, kRequestsInFlightHelp), {}))),
      code_200_(&requests_->WithLabelValues({"200"})),
      code_500_(&requests_->WithLabelValues({"500"})),
      code_503_(&requests_->WithLabelValues({"503"})),
      in_flight_(&in_flight_family_->WithLabelValues({})) {}

void MetricsHandler::Serve(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  StatusRecorder out(w);
  in_flight_->Inc();
  {
    // Leaves the in-flight count also when writing throws.
    struct InFlight {
      metrics::Gauge& gauge;
      ~InFlight() { gauge.Dec(); }
    } in_flight{*in_flight_};

    // Has to last through the writing, as the gathered families live in it.
    auto scratch = scratch_.Acquire();
    if (auto gathered = registry_.Gather(scratch->gathered); !gathered) {
      WriteGatherError(out, gathered.error());
    } else {
      WriteFamilies(out, r, *scratch);
    }
  }
  // Not reached when writing throws: such a scrape leaves the gauge but is not counted.
  Count(out.Status());
}

void MetricsHandler::WriteGatherError(StatusRecorder& out, const errors::Error& err) {
  httpapi::ResponseWriter& w = out.Writer();
  // The error text bypasses the gzip writer, so a Content-Encoding already set would misdescribe
  // it.
  w.DelHeader("Content-Encoding");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // Goes through out rather than w, or the body write below would record 200.
  out.WriteHeader(500);
  std::string body;
  body.reserve(kErrorPreamble.size() + err.Text().size() + 1);
  body.append(kErrorPreamble).append(err.Text()).push_back('\n');
  (void)out.Write(body);
}

void MetricsHandler::WriteFamilies(StatusRecorder& out, const httpapi::Request& r,
                                   Scratch& scratch) {
  const auto [format, gzip] = scratch.negotiator.Choose(r.Header("Accept").value_or(""),
                                                        r.Header("Accept-Encoding").value_or(""));
  out.Writer().SetHeader("Content-Type", ContentType(format));
  ByteSink* sink = &out;
  if (gzip) {
    out.Writer().SetHeader("Content-Encoding", "gzip");
    if (!scratch.gzip) scratch.gzip.emplace();
    // Drops what a scrape that stopped early left in the compressor, and replaces the pointer to
    // the earlier recorder, which is gone by now. Compressed bytes still pass through out, so the
    // status is recorded as without gzip.
    scratch.gzip->Reset(out);
    sink = &*scratch.gzip;
  }

  // Each family's layout is kept under its place in the gathering, where the next scrape of a
  // steady registry finds it again.
  const auto families = scratch.gathered.Families();
  errors::Status written;
  for (std::size_t place = 0; place < families.size(); ++place) {
    const metrics::MetricFamily& family = families[place];
    switch (format) {
      case Format::Text:
        written = scratch.text.WriteFamily(family, *sink, place);
        break;
      case Format::ProtoDelimited:
        written = scratch.proto.WriteDelimited(family, *sink, place);
        break;
      case Format::ProtoText:
      case Format::ProtoCompactText:
        written = scratch.proto.WriteText(family, format == Format::ProtoCompactText, *sink, place);
        break;
    }
    if (!written) return;  // the answer takes no more body; the rest is not written
  }
  // Runs with no families too, so that the client gets a complete, empty gzip stream under the
  // gzip header.
  if (gzip) (void)scratch.gzip->Finish();
}

// Statuses outside 100 to 599 share the code "unknown", which keeps the number of series bounded.
void MetricsHandler::Count(int status) {
  if (status == 200) return code_200_->Inc();
  if (status == 500) return code_500_->Inc();
  if (status == 503) return code_503_->Inc();
  char digits[8] = "unknown";
  std::string_view code = digits;
  if (status >= 100 && status <= 599) {
    // For 404 the buffer turns from "unknown" into "404nown", as to_chars adds no terminator, so
    // code is narrowed to the three digits.
    const auto res = std::to_chars(digits, digits + sizeof digits, status);
    code = std::string_view(digits, static_cast<std::size_t>(res.ptr - digits));
  }
  requests_->WithLabelValues({code}).Inc();
}

}  // namespace

httpapi::Handler NewHandler() {
  return NewHandler(metrics::DefaultRegistry());
}

httpapi::Handler NewHandler(metrics::Registry& registry) {
  // Copies of the lambda share this one handler and its scratch pool.
  auto handler = std::make_shared<MetricsHandler>(registry);
  return [handler](httpapi::ResponseWriter& w, const httpapi::Request& r) { handler->Serve(w, r); };
}

}  // namespace exposition
