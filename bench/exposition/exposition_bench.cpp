// Cost of one scrape of the full registry (standard collectors, handler families, both meters
// published): gathering plus encoding, per format. A counting allocator shows how many heap
// allocations one scrape makes; with more devices (more samples) that number must not grow.
#include <benchmark/benchmark.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include <optional>
#include <string>
#include <vector>

#include "collectors/collectors.hpp"
#include "exporter/exporter.hpp"
#include "exposition/handler.hpp"
#include "gzip_writer.hpp"
#include "libprotobuf_reference.hpp"
#include "metrics/registry.hpp"
#include "proto_encoder.hpp"
#include "support/counting_alloc.hpp"
#include "text_encoder.hpp"

namespace {

// Discards the body, counting its bytes.
class NullResponse final : public httpapi::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void DelHeader(std::string_view) override {}
  // Answers nothing even for a header set just before, because SetHeader keeps none. A caller that
  // reads its own headers back finds them absent.
  std::optional<std::string_view> GetHeader(std::string_view) const override {
    return std::nullopt;
  }
  void WriteHeader(int) override {}
  // Counts every piece but copies it only when keep_ is set, so in the timed loops body_ stays
  // empty and its growth adds nothing to the allocation counts.
  errors::Status Write(std::span<const char> bytes) override {
    bytes_ += bytes.size();
    if (keep_) body_.append(bytes.data(), bytes.size());
    return {};
  }
  errors::Status Flush() override { return {}; }

  std::size_t bytes_ = 0;
  bool keep_ = false;
  std::string body_;
};

// A fixed GET of /metrics whose two headers vary. Header returns views into the strings held here,
// so the request must outlive any use of them.
class Request final : public httpapi::Request {
 public:
  Request(std::string accept, std::string encoding)
      : accept_(std::move(accept)), encoding_(std::move(encoding)) {}
  std::string_view Method() const override { return "GET"; }
  std::string_view Target() const override { return "/metrics"; }
  std::optional<std::string_view> Header(std::string_view name) const override {
    // An empty string stands for a header the client did not send: the caller gets nullopt, not an
    // empty value. The name is compared exactly, case included.
    if (name == "Accept" && !accept_.empty()) return accept_;
    if (name == "Accept-Encoding" && !encoding_.empty()) return encoding_;
    return std::nullopt;
  }

 private:
  std::string accept_;
  std::string encoding_;
};

// The registry as start-up fills it, with the meters of `devices` devices published.
struct Scraped {
  explicit Scraped(int device_count) : devices(device_count) {
    collectors::RegisterStandardCollectors(registry);
    meters = exporter::New(registry);
    handler = exposition::NewHandler(registry);
    Publish(0);
  }
  // One poll cycle's readings, each off by offset from the first cycle's.
  void Publish(float offset) {
    for (int d = 0; d < devices; ++d) {
      scraper::Measurements m;
      m.VoltageAN = 230.2f + static_cast<float>(d) + offset;
      m.VoltageBN = 229.8f + offset;
      m.VoltageCN = 231.4f + offset;
      m.VoltageAB = 398.7f + offset;
      m.VoltageBC = 399.1f + offset;
      m.VoltageCA = 400.3f + offset;
      m.CurrentA = 12.34f + offset;
      m.CurrentB = 11.1f + offset;
      m.CurrentC = 9.87f + offset;
      m.ApparantPowerA = 2840.5f + offset;
      m.ApparantPowerB = 2551.2f + offset;
      m.ApparantPowerC = 2280.9f + offset;
      m.ActivePowerA = 2700.1f + offset;
      m.ActivePowerB = 2400.7f + offset;
      m.ActivePowerC = 2100.3f + offset;
      m.Frequency = 49.98f + offset;
      meters.SetMeasurements(m, "device" + std::to_string(d));
    }
  }
  int devices;
  metrics::Registry registry;
  exporter::Exporter meters;
  httpapi::Handler handler;
};

// The adjacent literals join into one Accept value. Its weights rank the delimited protocol-buffer
// form (0.7) above plain text (0.3) and above anything else (0.1).
constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
    "q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1";

// new_readings: every meter reading changes before each scrape, as when scrapes are a poll cycle
// or more apart; otherwise only the handler's and the process's own figures move.
void Scrape(benchmark::State& state, const char* accept, const char* encoding,
            bool new_readings = false) {
  Scraped world(static_cast<int>(state.range(0)));
  const Request request(accept, encoding);
  NullResponse warm;
  world.handler(warm, request);  // fills the pools

  std::size_t bytes = 0;
  int cycle = 0;
  const std::uint64_t allocations_before = bench::Allocations();
  for (auto _ : state) {
    if (new_readings) world.Publish(0.125f * static_cast<float>(++cycle % 64));
    NullResponse rsp;
    world.handler(rsp, request);
    bytes += rsp.bytes_;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bytes/scrape"] = static_cast<double>(bytes) / n;
  state.counters["allocs/scrape"] =
      static_cast<double>(bench::Allocations() - allocations_before) / n;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ScrapeText(benchmark::State& state) {
  Scrape(state, "", "");
}
void BM_ScrapeTextNewReadings(benchmark::State& state) {
  Scrape(state, "", "", true);
}
void BM_ScrapeTextGzip(benchmark::State& state) {
  Scrape(state, "", "gzip, deflate");
}
void BM_ScrapeDelimited(benchmark::State& state) {
  Scrape(state, kDelimited, "");
}

// Plays the part of NullResponse for code that writes to a sink directly, without the handler and
// its choice of format.
class CountingSink final : public exposition::ByteSink {
 public:
  errors::Status Write(std::span<const char> b) override {
    bytes += b.size();
    return {};
  }
  std::size_t bytes = 0;
};

// Gathering alone: the collectors, the /proc reads among them, the checks and the sorting.
void BM_Gather(benchmark::State& state) {
  Scraped world(static_cast<int>(state.range(0)));
  // One object serves all iterations, and the gathering before the count is taken is left out of
  // it. The figure therefore describes repeated gatherings into the same object, not the first.
  metrics::Gathered gathered;
  (void)world.registry.Gather(gathered);
  const std::uint64_t allocations_before = bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(world.registry.Gather(gathered));
  state.counters["allocs/scrape"] = static_cast<double>(bench::Allocations() - allocations_before) /
                                    static_cast<double>(state.iterations());
}

// Encoding alone, of one gathered registry, in the text form or the delimited form.
template <bool kText>
void BM_Encode(benchmark::State& state) {
  Scraped world(static_cast<int>(state.range(0)));
  metrics::Gathered gathered;
  (void)world.registry.Gather(gathered);
  exposition::TextEncoder text;
  exposition::ProtoEncoder proto;
  CountingSink sink;
  // Each family under its place in the gathering, as the handler writes it.
  const auto encode = [&] {
    const auto families = gathered.Families();
    for (std::size_t i = 0; i < families.size(); ++i) {
      benchmark::DoNotOptimize(kText ? text.WriteFamily(families[i], sink, i)
                                     : proto.WriteDelimited(families[i], sink, i));
    }
  };
  encode();
  sink.bytes = 0;
  const std::uint64_t allocations_before = bench::Allocations();
  for (auto _ : state) encode();
  const auto n = static_cast<double>(state.iterations());
  state.counters["bytes/scrape"] = static_cast<double>(sink.bytes) / n;
  state.counters["allocs/scrape"] =
      static_cast<double>(bench::Allocations() - allocations_before) / n;
}
void BM_EncodeText(benchmark::State& state) {
  BM_Encode<true>(state);
}
void BM_EncodeDelimited(benchmark::State& state) {
  BM_Encode<false>(state);
}

// Text and CompactText differ only in a flag: single-line mode for the library's printer, the
// second argument of WriteText for our encoder.
enum class ProtoForm { Delimited, Text, CompactText };

// The protocol-buffer forms, by our encoder or by libprotobuf as the exporter once used it
// (message and string kept across families and scrapes): what dropping the library costs.
template <ProtoForm kForm, bool kOurs>
void BM_EncodeProto(benchmark::State& state) {
  namespace pbio = google::protobuf::io;
  Scraped world(static_cast<int>(state.range(0)));
  metrics::Gathered gathered;
  (void)world.registry.Gather(gathered);
  exposition::ProtoEncoder ours;
  io::prometheus::client::MetricFamily message;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(kForm == ProtoForm::CompactText);
  std::string bytes;
  CountingSink sink;
  const auto theirs = [&](const metrics::MetricFamily& family) {
    exposition::reference::ToProto(family, message);
    if constexpr (kForm == ProtoForm::Delimited) {
      const auto size = static_cast<std::uint32_t>(message.ByteSizeLong());
      bytes.resize(pbio::CodedOutputStream::VarintSize32(size) + size);
      auto* at = reinterpret_cast<std::uint8_t*>(bytes.data());
      message.SerializeWithCachedSizesToArray(
          pbio::CodedOutputStream::WriteVarint32ToArray(size, at));
    } else {
      printer.PrintToString(message, &bytes);
      bytes.push_back('\n');
    }
    return sink.Write(bytes);
  };
  const auto encode = [&] {
    const auto families = gathered.Families();
    for (std::size_t i = 0; i < families.size(); ++i) {
      if constexpr (!kOurs) {
        benchmark::DoNotOptimize(theirs(families[i]));
      } else if constexpr (kForm == ProtoForm::Delimited) {
        benchmark::DoNotOptimize(ours.WriteDelimited(families[i], sink, i));
      } else {
        benchmark::DoNotOptimize(
            ours.WriteText(families[i], kForm == ProtoForm::CompactText, sink, i));
      }
    }
  };
  encode();
  sink.bytes = 0;
  const std::uint64_t allocations_before = bench::Allocations();
  for (auto _ : state) encode();
  const auto n = static_cast<double>(state.iterations());
  state.counters["bytes/scrape"] = static_cast<double>(sink.bytes) / n;
  state.counters["allocs/scrape"] =
      static_cast<double>(bench::Allocations() - allocations_before) / n;
}
void BM_EncodeDelimitedLibprotobuf(benchmark::State& state) {
  BM_EncodeProto<ProtoForm::Delimited, false>(state);
}
void BM_EncodeProtoText(benchmark::State& state) {
  BM_EncodeProto<ProtoForm::Text, true>(state);
}
void BM_EncodeProtoTextLibprotobuf(benchmark::State& state) {
  BM_EncodeProto<ProtoForm::Text, false>(state);
}
void BM_EncodeProtoCompactText(benchmark::State& state) {
  BM_EncodeProto<ProtoForm::CompactText, true>(state);
}
void BM_EncodeProtoCompactTextLibprotobuf(benchmark::State& state) {
  BM_EncodeProto<ProtoForm::CompactText, false>(state);
}

// Compressing an already rendered text body alone, at the default level, as a reference for
// what the plain scrape must beat.
void BM_GzipTextBodyOnly(benchmark::State& state) {
  Scraped world(static_cast<int>(state.range(0)));
  NullResponse captured;
  // Must be set before the handler runs. Otherwise the body is only counted and there would be
  // nothing to compress.
  captured.keep_ = true;
  world.handler(captured, Request("", ""));
  const std::string body = captured.body_;

  exposition::GzipWriter gz;
  CountingSink sink;
  for (auto _ : state) {
    // Reset, Write and Finish make one complete stream per iteration with the same writer. Finish
    // belongs in the timing, since a compressor may hold output back until the end.
    gz.Reset(sink);
    benchmark::DoNotOptimize(gz.Write(body));
    benchmark::DoNotOptimize(gz.Finish());
  }
  const auto n = static_cast<double>(state.iterations());
  // Here this is the compressed size, while body_bytes is the size before compression and needs no
  // division, as the body is the same each time. Figures of 1000 and 8000 would mean a ratio of 8
  // to 1.
  state.counters["bytes/scrape"] = static_cast<double>(sink.bytes) / n;
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

// 2 devices is the real configuration; 8 shows allocations do not grow with the sample count.
BENCHMARK(BM_ScrapeText)->Arg(2)->Arg(8);
BENCHMARK(BM_ScrapeTextNewReadings)->Arg(2)->Arg(8);
BENCHMARK(BM_ScrapeTextGzip)->Arg(2)->Arg(8);
BENCHMARK(BM_ScrapeDelimited)->Arg(2)->Arg(8);
BENCHMARK(BM_Gather)->Arg(2)->Arg(8);
BENCHMARK(BM_EncodeText)->Arg(2)->Arg(8);
BENCHMARK(BM_EncodeDelimited)->Arg(2)->Arg(8);
BENCHMARK(BM_EncodeDelimitedLibprotobuf)->Arg(2)->Arg(8);
BENCHMARK(BM_EncodeProtoText)->Arg(2);
BENCHMARK(BM_EncodeProtoTextLibprotobuf)->Arg(2);
BENCHMARK(BM_EncodeProtoCompactText)->Arg(2);
BENCHMARK(BM_EncodeProtoCompactTextLibprotobuf)->Arg(2);
BENCHMARK(BM_GzipTextBodyOnly)->Arg(2)->Arg(8);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace to be the program's entry
// point.
BENCHMARK_MAIN();
