/*
 * Drives the metrics handler from request to response through fake HTTP objects and checks status,
 * headers and body. A typical test builds a World, publishes measurements through its meters,
 * scrapes, and picks the text apart with Block, FamilyNames and CountLines. The handler's own
 * families live in the same registry it serves, so a finished scrape changes what the next one
 * reports. Expected counter values therefore depend on how many scrapes came before, and bodies
 * compared byte for byte come from separate Worlds. Later tests cover gathering errors, clients
 * that go away, and scrapes that overlap each other or the publishers.
 */
#include "exposition/handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "collectors/collectors.hpp"
#include "exporter/exporter.hpp"
#include "fake_http.hpp"
#include "metrics/registry.hpp"
#include "metrics/vec.hpp"
#include "proto_parse.hpp"
#include "recording_sink.hpp"
#include "support/gunzip.hpp"
#include "text_encoder.hpp"

namespace exposition {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kTextType = "text/plain; version=0.0.4; charset=utf-8";
// Written without spaces after the semicolons, while the Content-Type of the answer has them, so
// this string cannot double as the expected header.
constexpr const char* kDelimitedAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// One registry as start-up fills it: the standard collectors if wanted, the meter families,
// then the handler.
struct World {
  // Leaving the standard collectors out keeps the body to families whose values a test controls,
  // which is what makes comparing a whole body possible.
  explicit World(bool standard_collectors = false) {
    if (standard_collectors) collectors::RegisterStandardCollectors(registry);
    meters = exporter::New(registry);
    handler = NewHandler(registry);
  }

  // Each call leaves its mark in the registry: the first reports code="200" as 0, the second
  // reports it as 1.
  FakeResponse Scrape(Headers headers = {}) {
    FakeResponse rsp;
    handler(rsp, FakeRequest(std::move(headers)));
    return rsp;
  }

  // Declared first, so it is destroyed last, after the meters and the handler that were made from
  // it.
  metrics::Registry registry;
  exporter::Exporter meters;
  httpapi::Handler handler;
};

metrics::Opts Opts(const char* name, const char* help) {
  metrics::Opts opts;
  opts.Name = name;
  opts.Help = help;
  return opts;
}

// 230.2f has no exact binary form and shows up as 230.1999969482422 once widened to double, while
// 231, 1.5 and 50 are exact. The zero and the NaN check that neither is dropped as missing. The
// powers are not set here, yet their samples are still expected in the output.
scraper::Measurements WorkedExample() {
  scraper::Measurements m;
  m.VoltageAN = 230.2f;
  m.VoltageBN = 229.8f;
  m.VoltageCN = 231;
  m.VoltageAB = 398.7f;
  m.VoltageBC = 399.1f;
  m.VoltageCA = 400.3f;
  m.CurrentA = 1.5f;
  m.CurrentB = 0;
  m.CurrentC = NAN;
  m.Frequency = 50;
  return m;
}

// The lines of one family, from its HELP line up to the next family.
std::string Block(const std::string& body, const std::string& name) {
  // The space after the name stops a family from matching a longer name that begins with it. An
  // absent family gives an empty string, which then fails the caller's comparison.
  const std::size_t at = body.find("# HELP " + name + " ");
  if (at == std::string::npos) return "";
  const std::size_t end = body.find("# HELP ", at + 1);
  return body.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Names come back in body order with repeats kept, so the caller can check both the sorting and
// the uniqueness.
std::vector<std::string> FamilyNames(const std::string& body) {
  std::vector<std::string> names;
  for (std::size_t at = body.find("# TYPE "); at != std::string::npos;
       at = body.find("# TYPE ", at + 1)) {
    // 7 is the length of "# TYPE ". The name runs from there to the space before the metric type.
    const std::size_t begin = at + 7;
    names.push_back(body.substr(begin, body.find(' ', begin) - begin));
  }
  return names;
}

// The prefix counts only at the start of a line, so a metric name does not match its own HELP and
// TYPE lines, which start with "#".
std::size_t CountLines(const std::string& body, const std::string& prefix) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t nl = body.find('\n', at);
    if (body.compare(at, prefix.size(), prefix) == 0) ++n;
    // A last line without a newline is still counted and ends the loop: in "a 1\na 2" with prefix
    // "a", at goes 0, 4, 7 and the result is 2.
    at = nl == std::string::npos ? body.size() : nl + 1;
  }
  return n;
}

// The gauge reads 1 because the scrape sees itself in flight, while the counters read 0 because it
// is counted only after being served. The three codes are present from the start, before any such
// answer was given.
constexpr const char* kHandlerFamiliesFirstScrape =
    "# HELP metrics_handler_requests_in_flight Current number of scrapes being served.\n"
    "# TYPE metrics_handler_requests_in_flight gauge\n"
    "metrics_handler_requests_in_flight 1\n"
    "# HELP metrics_handler_requests_total Total number of scrapes by HTTP status code.\n"
    "# TYPE metrics_handler_requests_total counter\n"
    "metrics_handler_requests_total{code=\"200\"} 0\n"
    "metrics_handler_requests_total{code=\"500\"} 0\n"
    "metrics_handler_requests_total{code=\"503\"} 0\n";

// Samples are ordered by label value and not by field: A_B comes before A_N although VoltageAN is
// set first. The long decimals are the float readings widened to double.
TEST(Handler, WorkedExampleVoltageBlock) {
  World world;
  world.meters.SetMeasurements(WorkedExample(), "device0");
  const auto rsp = world.Scrape();
  EXPECT_EQ(Block(rsp.body, "siemens_pac3100_voltage"),
            "# HELP siemens_pac3100_voltage Voltage in V\n"
            "# TYPE siemens_pac3100_voltage gauge\n"
            "siemens_pac3100_voltage{device=\"device0\",phases=\"A_B\"} 398.70001220703125\n"
            "siemens_pac3100_voltage{device=\"device0\",phases=\"A_N\"} 230.1999969482422\n"
            "siemens_pac3100_voltage{device=\"device0\",phases=\"B_C\"} 399.1000061035156\n"
            "siemens_pac3100_voltage{device=\"device0\",phases=\"B_N\"} 229.8000030517578\n"
            "siemens_pac3100_voltage{device=\"device0\",phases=\"C_A\"} 400.29998779296875\n"
            "siemens_pac3100_voltage{device=\"device0\",phases=\"C_N\"} 231\n");
  // NaN and 0 are published as given; 50 stays 50.
  EXPECT_EQ(Block(rsp.body, "siemens_pac3100_current"),
            "# HELP siemens_pac3100_current Current in A\n"
            "# TYPE siemens_pac3100_current gauge\n"
            "siemens_pac3100_current{device=\"device0\",phase=\"A\"} 1.5\n"
            "siemens_pac3100_current{device=\"device0\",phase=\"B\"} 0\n"
            "siemens_pac3100_current{device=\"device0\",phase=\"C\"} NaN\n");
  EXPECT_EQ(Block(rsp.body, "siemens_pac3100_frequency"),
            "# HELP siemens_pac3100_frequency Frequency in Hz\n"
            "# TYPE siemens_pac3100_frequency gauge\n"
            "siemens_pac3100_frequency{device=\"device0\"} 50\n");
}

// With no standard collectors and nothing published, the body is fully predictable and can be
// compared as a whole.
TEST(Handler, BeforeFirstPublicationOnlyHandlerFamilies) {
  World world;
  const auto rsp = world.Scrape();
  EXPECT_EQ(rsp.status, 200);
  EXPECT_EQ(rsp.Header("Content-Type"), kTextType);
  EXPECT_FALSE(rsp.Header("Content-Encoding"));
  EXPECT_FALSE(rsp.Header("Content-Length"));
  EXPECT_FALSE(rsp.Header("Vary"));
  EXPECT_EQ(rsp.body, kHandlerFamiliesFirstScrape);
}

TEST(Handler, FamiliesSortedAndSamplesInOrder) {
  World world(true);
  EXPECT_EQ(CountLines(world.Scrape().body, "siemens_"), 0u);

  // device1 is published first on purpose, so finding device0 first in the output shows that the
  // order does not come from publication.
  world.meters.SetMeasurements(WorkedExample(), "device1");
  world.meters.SetMeasurements(WorkedExample(), "device0");
  const std::string body = world.Scrape().body;
  const auto names = FamilyNames(body);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // In a sorted list equal names are neighbours, so finding no adjacent pair means that no family
  // appears twice.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* want : {"cxx_info", "cxx_threads", "process_cpu_seconds_total",
                           "process_start_time_seconds", "metrics_handler_requests_total",
                           "siemens_pac3100_active_power", "siemens_pac3100_voltage"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // Twice the samples, device0 first in each family.
  EXPECT_EQ(CountLines(body, "siemens_pac3100_voltage{"), 12u);
  EXPECT_EQ(CountLines(body, "siemens_pac3100_current{"), 6u);
  EXPECT_EQ(CountLines(body, "siemens_pac3100_apparent_power{"), 6u);
  EXPECT_EQ(CountLines(body, "siemens_pac3100_active_power{"), 6u);
  EXPECT_EQ(CountLines(body, "siemens_pac3100_frequency{"), 2u);
  const std::string voltage = Block(body, "siemens_pac3100_voltage");
  // The last phase pair of device0 comes before the first one of device1, so the devices are not
  // interleaved.
  EXPECT_LT(voltage.find("device=\"device0\",phases=\"C_N\""),
            voltage.find("device=\"device1\",phases=\"A_B\""));
  EXPECT_NE(body.find("siemens_pac3100_frequency{device=\"device0\"} 50\n"
                      "siemens_pac3100_frequency{device=\"device1\"} 50\n"),
            std::string::npos);

  // Publishing again changes values, not the number of samples.
  world.meters.SetMeasurements(scraper::Measurements{}, "device0");
  // One device gives 6 voltages, 3 currents, 3 apparent powers, 3 active powers and 1 frequency,
  // which is 16 samples, so two devices give 32.
  EXPECT_EQ(CountLines(world.Scrape().body, "siemens_pac3100_"), 32u);
}

TEST(Handler, CountsScrapesAfterServingThem) {
  World world;
  // The gauge line must be followed directly by the next family's HELP line, so the gauge has
  // exactly this one sample.
  EXPECT_NE(world.Scrape().body.find("metrics_handler_requests_in_flight 1\n"
                                     "# HELP metrics_handler_requests_total"),
            std::string::npos);
  const std::string second = world.Scrape().body;
  EXPECT_NE(second.find("metrics_handler_requests_in_flight 1\n"), std::string::npos);
  EXPECT_NE(second.find("metrics_handler_requests_total{code=\"200\"} 1\n"
                        "metrics_handler_requests_total{code=\"500\"} 0\n"
                        "metrics_handler_requests_total{code=\"503\"} 0\n"),
            std::string::npos)
      << second;
}

// When gzip is false the Content-Encoding header must be absent, not merely different.
struct FormatCase {
  Headers headers;
  std::string content_type;
  bool gzip;
};

// Of a repeated header only the first value counts: text/plain;version=0.0.5 followed by a second
// Accept with the delimited form gives text, although the same two joined by a comma in one header
// would give the delimited form. The second Accept-Encoding is passed over in the same way. Header
// names match in any case, and gzip;q=0 still turns compression on.
TEST(Handler, NegotiatesFormatAndCompression) {
  const std::string proto =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
  const FormatCase cases[] = {
      {{}, kTextType, false},
      {{{"Accept", "application/json"}}, kTextType, false},
      {{{"Accept", kDelimitedAccept}}, proto + "delimited", false},
      {{{"accept", std::string(kDelimitedAccept) + ";q=0.7,text/plain;version=0.0.4;q=0.3"}},
       proto + "delimited",
       false},
      {{{"Accept", "text/plain;version=0.0.5"}, {"Accept", kDelimitedAccept}}, kTextType, false},
      {{{"Accept-Encoding", "gzip, deflate"}}, kTextType, true},
      {{{"Accept-Encoding", "deflate"}}, kTextType, false},
      {{{"Accept-Encoding", "gzip;q=0"}}, kTextType, true},
      {{{"Accept-Encoding", "deflate"}, {"Accept-Encoding", "gzip"}}, kTextType, false},
      {{{"Accept", kDelimitedAccept}, {"Accept-Encoding", "gzip"}}, proto + "delimited", true},
  };
  for (const auto& c : cases) {
    World world;
    const auto rsp = world.Scrape(c.headers);
    const std::string what = c.headers.empty() ? "no headers" : c.headers[0].second;
    EXPECT_EQ(rsp.status, 200) << what;
    EXPECT_EQ(rsp.Header("Content-Type"), c.content_type) << what;
    EXPECT_EQ(rsp.Header("Content-Encoding"),
              c.gzip ? std::optional<std::string>("gzip") : std::nullopt)
        << what;
    EXPECT_FALSE(rsp.Header("X-Content-Type-Options")) << what;
  }
}

// Both bodies must be the first scrape of their registry. Two scrapes of one World would differ in
// the request counter.
TEST(Handler, GzipBodyInflatesToTheTextBody) {
  World plain;
  World compressed;
  for (World* w : {&plain, &compressed}) w->meters.SetMeasurements(WorkedExample(), "device0");
  const auto text = plain.Scrape();
  const auto gz = compressed.Scrape({{"Accept-Encoding", "gzip"}});
  // The fallback text equals no metrics body, so a stream that fails to inflate shows up as a
  // readable mismatch.
  EXPECT_EQ(support::Gunzip(gz.body).value_or("<not one gzip member>"), text.body);
}

// Checks the delimited form by turning it back into families, writing those with the text encoder
// and comparing the result with a real text scrape.
TEST(Handler, DelimitedBodyParsesBackToTheTextForm) {
  World text_world(true);
  World proto_world;
  text_world.meters.SetMeasurements(WorkedExample(), "device0");
  proto_world.meters.SetMeasurements(WorkedExample(), "device0");
  const auto delimited = proto_world.Scrape({{"Accept", kDelimitedAccept}});
  const auto parsed = testing::ParseDelimited(delimited.body);
  ASSERT_EQ(parsed.size(), 7u);  // five meter families and the handler's two

  TextEncoder encoder;
  testing::RecordingSink rendered;
  for (const auto& f : parsed) ASSERT_TRUE(encoder.WriteFamily(testing::FromProto(f), rendered));
  // A third World, again on its first scrape, so its handler counters are still 0 as they were in
  // the delimited body.
  World reference;
  reference.meters.SetMeasurements(WorkedExample(), "device0");
  EXPECT_EQ(rendered.Bytes(), reference.Scrape().body);
}

// Reports two samples with the same labels, which gathering refuses.
class DuplicateSamples final : public metrics::Collector {
 public:
  // The name is a parameter so that two of these can stand in one registry and produce two
  // separate errors.
  explicit DuplicateSamples(const char* name) : desc_(name, "Broken.", {"x"}) {}
  void Describe(std::vector<const metrics::Desc*>& out) const override { out.push_back(&desc_); }
  void Collect(metrics::SampleSink& sink) const override {
    const metrics::LabelPair labels[] = {{"x", "1"}};
    sink.Add(desc_, metrics::MetricType::Gauge, labels, 1);
    sink.Add(desc_, metrics::MetricType::Gauge, labels, 2);
  }

 private:
  // Describe hands out the address of this member, so it has to live as long as the collector
  // does.
  metrics::Desc desc_;
};

// Gathers directly from the registry to learn the error text that the handler should pass on,
// without moving the handler's counters. If gathering succeeds the expectation fails and the
// result is empty.
std::string GatherError(const metrics::Registry& registry) {
  metrics::Gathered gathered;
  const auto st = registry.Gather(gathered);
  EXPECT_FALSE(st);
  return st ? "" : st.error().Text();
}

TEST(Handler, GatheringErrorAnswers500) {
  World world;
  world.registry.MustRegister(std::make_shared<DuplicateSamples>("broken_one"));
  const std::string err = GatherError(world.registry);
  ASSERT_FALSE(err.empty());

  // The request asks for gzip and protobuf, yet the error must come as uncompressed plain text.
  const auto rsp = world.Scrape({{"Accept-Encoding", "gzip"}, {"Accept", kDelimitedAccept}});
  EXPECT_EQ(rsp.status, 500);
  // The whole header list is compared, so a leftover Content-Encoding would fail the test.
  EXPECT_EQ(rsp.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                  {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(rsp.body, "An error has occurred while serving metrics:\n\n" + err + "\n");

  // With a second broken collector the message changes form: it opens with the number of errors
  // and lists them as bullets.
  world.registry.MustRegister(std::make_shared<DuplicateSamples>("broken_two"));
  const auto two = world.Scrape();
  EXPECT_EQ(two.status, 500);
  EXPECT_TRUE(two.body.starts_with(
      "An error has occurred while serving metrics:\n\n2 error(s) occurred:\n* "))
      << two.body;
  EXPECT_EQ(two.body, "An error has occurred while serving metrics:\n\n" +
                          GatherError(world.registry) + "\n");
}

// The count cannot be read from a scrape here, because the broken collector turns each one into a
// 500. The test takes the counter out of the registry instead.
TEST(Handler, GatheringErrorIsCountedUnder500) {
  World world;
  auto broken = std::make_shared<DuplicateSamples>("broken_one");
  world.registry.MustRegister(broken);
  world.Scrape();
  ASSERT_TRUE(world.registry.Register(broken).error().existing);  // still registered
  // The counter itself is readable through the identical-collector rule.
  auto again = world.registry.Register(metrics::CounterVec::New(
      Opts("metrics_handler_requests_total", "Total number of scrapes by HTTP status code."),
      {"code"}));
  // The error may be read only once registration is known to have been refused.
  ASSERT_FALSE(again);
  auto counter = std::dynamic_pointer_cast<metrics::CounterVec>(again.error().existing);
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->WithLabelValues({"500"}).Value(), 1);
  EXPECT_EQ(counter->WithLabelValues({"200"}).Value(), 0);
}

TEST(Handler, StopsWritingWhenClientGoes) {
  World world(true);
  world.meters.SetMeasurements(WorkedExample(), "device0");
  FakeResponse gone(1);
  world.handler(gone, FakeRequest());
  EXPECT_EQ(gone.writes, 1u);
  // The status was settled before the body broke off, so the cut scrape still stands as a 200.
  EXPECT_EQ(gone.status, 200);

  FakeResponse gone_gzip(0);
  world.handler(gone_gzip, FakeRequest(Headers{{"Accept-Encoding", "gzip"}}));

  const std::string next = world.Scrape().body;
  // Had the two broken scrapes not lowered the gauge again, this would read 3.
  EXPECT_NE(next.find("metrics_handler_requests_in_flight 1\n"), std::string::npos);
  // Both aborted scrapes count under 200, even though their bodies never arrived whole.
  EXPECT_NE(next.find("metrics_handler_requests_total{code=\"200\"} 2\n"), std::string::npos);
}

// The first scrape is held inside its first body write while a second runs from start to end,
// which makes the overlap certain without any sleeping.
TEST(Handler, ConcurrentScrapesSeeEachOtherInFlight) {
  World world;
  std::promise<void> second_done;
  std::shared_future<void> released = second_done.get_future().share();
  std::promise<void> first_writing;
  FakeResponse first;
  bool signalled = false;
  first.on_write = [&] {
    // The callback can run for several writes, but a promise may be set only once; a second
    // set_value would throw.
    if (!signalled) {
      signalled = true;
      first_writing.set_value();
      released.wait();
    }
  };
  std::thread t([&] { world.handler(first, FakeRequest()); });
  // From here on the first scrape has gathered and is counted as in flight, so the second must see
  // 2.
  first_writing.get_future().wait();
  const std::string second = world.Scrape().body;
  // Has to come before the join, since the thread waits for this promise.
  second_done.set_value();
  t.join();
  EXPECT_NE(second.find("metrics_handler_requests_in_flight 2\n"), std::string::npos) << second;
  // The first body was gathered before the second scrape began, so it still says 1.
  EXPECT_NE(first.body.find("metrics_handler_requests_in_flight 1\n"), std::string::npos);
}

// The request goes through one handler and is read back through the other, which shows that they
// share one counter.
TEST(Handler, SecondHandlerReusesTheRegisteredFamilies) {
  World world;
  auto other = NewHandler(world.registry);
  FakeResponse rsp;
  other(rsp, FakeRequest());
  EXPECT_NE(world.Scrape().body.find("metrics_handler_requests_total{code=\"200\"} 1\n"),
            std::string::npos);
}

// The same name with another help text is not an identical collector, so it cannot be reused. The
// death test runs the call in a child process and looks for the family name in its error output.
TEST(HandlerDeathTest, ConflictingFamilyEndsTheProcess) {
  metrics::Registry registry;
  registry.MustRegister(metrics::CounterVec::New(
      Opts("metrics_handler_requests_total", "Something else."), {"code"}));
  EXPECT_DEATH(NewHandler(registry), "metrics_handler_requests_total");
}

bool IsNumber(std::string_view text) {
  // std::from_chars takes no leading plus sign, so "+Inf" has to be recognised by hand.
  if (text == "NaN" || text == "+Inf" || text == "-Inf") return true;
  double v;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Checking the end pointer refuses trailing characters: "1.5x" parses as 1.5 but stops one
  // short.
  return ec == std::errc() && end == text.data() + text.size();
}

// Every sample line is "series value" with a readable value.
void ExpectWellFormed(const std::string& body) {
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t nl = body.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "unterminated last line";
    const std::string_view line(body.data() + at, nl - at);
    if (!line.starts_with("#")) {
      // The last space is the separator, as label values may contain spaces themselves.
      const std::size_t sp = line.rfind(' ');
      ASSERT_NE(sp, std::string_view::npos) << line;
      EXPECT_TRUE(IsNumber(line.substr(sp + 1))) << line;
    }
    at = nl + 1;
  }
}

// Scrapes in three forms while two threads keep changing the values. Until the threads are joined
// only the form of a body can be checked, not its numbers.
TEST(Handler, GathersWhilePublishingFromTwoThreads) {
  World world(true);
  std::atomic<bool> stop{false};
  const auto publish = [&](const char* device) {
    // Once at least, however late the thread starts: the last scrape counts both devices.
    for (int i = 0; i < 20000 && (i == 0 || !stop); ++i) {
      scraper::Measurements m;
      m.VoltageAN = static_cast<float>(i);
      m.Frequency = 50.0f + static_cast<float>(i % 10) / 10;
      world.meters.SetMeasurements(m, device);
    }
  };
  std::thread d0(publish, "device0");
  std::thread d1(publish, "device1");
  // The order must match the switch below, which picks the check for a body by the same i % 3.
  const Headers formats[] = {{}, {{"Accept-Encoding", "gzip"}}, {{"Accept", kDelimitedAccept}}};
  for (int i = 0; i < 60; ++i) {
    const auto rsp = world.Scrape(formats[i % 3]);
    ASSERT_EQ(rsp.status, 200);
    switch (i % 3) {
      case 0:
        ExpectWellFormed(rsp.body);
        break;
      case 1:
        ExpectWellFormed(support::Gunzip(rsp.body).value_or("<not one gzip member>"));
        break;
      default:
        // The handler's two families are there from the start, while the meter families depend on
        // how far the publishers have got.
        EXPECT_GE(testing::ParseDelimited(rsp.body).size(), 2u);
    }
  }
  stop = true;
  d0.join();
  d1.join();
  // After the joins both devices have been published at least once, so the count is exact again: 2
  // times 16.
  EXPECT_EQ(CountLines(world.Scrape().body, "siemens_pac3100_"), 32u);
}

TEST(Handler, BodyPassesPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not installed";
  }
  World world(true);
  world.meters.SetMeasurements(WorkedExample(), "device0");
  world.meters.SetMeasurements(WorkedExample(), "device1");
  const std::string body = world.Scrape().body;
  // The process id keeps test processes running side by side from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("exposition-promtool-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(path) << body;
  const std::string cmd = "promtool check metrics < " + path.string() + " 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string report;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) report += buf;
  // The output is read to its end first, so promtool is not cut off while still writing. The
  // status is 0 only for a normal exit with code 0.
  const int rc = ::pclose(out);
  std::filesystem::remove(path);
  EXPECT_EQ(rc, 0) << report << "\n" << body;
}

}  // namespace
}  // namespace exposition
