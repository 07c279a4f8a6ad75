// Warm encoders, which keep each family's layout between scrapes, against the straight writing
// of families of no known shape, in every form, while the registry's samples come and go: the
// same writes, byte for byte and piece for piece.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "metrics/registry.hpp"
#include "metrics/vec.hpp"
#include "proto_encoder.hpp"
#include "recording_sink.hpp"
#include "text_encoder.hpp"

namespace exposition {
namespace {

using testing::RecordingSink;

enum class Form { Text, Delimited, ProtoText, CompactText };
constexpr Form kForms[] = {Form::Text, Form::Delimited, Form::ProtoText, Form::CompactText};

struct Encoders {
  TextEncoder text;
  ProtoEncoder proto;

  errors::Status WriteOne(const metrics::MetricFamily& family, Form form, ByteSink& sink,
                          std::size_t place) {
    switch (form) {
      case Form::Text:
        return text.WriteFamily(family, sink, place);
      case Form::Delimited:
        return proto.WriteDelimited(family, sink, place);
      case Form::ProtoText:
      case Form::CompactText:
        break;
    }
    return proto.WriteText(family, form == Form::CompactText, sink, place);
  }

  // Every family in form; places as the handler gives them, or none.
  std::vector<std::string> Write(std::span<const metrics::MetricFamily> families, Form form,
                                 bool places) {
    RecordingSink sink;
    for (std::size_t i = 0; i < families.size(); ++i) {
      EXPECT_TRUE(WriteOne(families[i], form, sink, places ? i : LayoutCache::kNoPlace));
    }
    return sink.writes;
  }
};

metrics::Opts Named(const char* name) {
  return {"", "", name, std::string("Help of ") + name + ".\n\\"};
}

TEST(Layout, KeptLayoutsFollowSamplesThatComeAndGo) {
  metrics::Registry registry;
  auto counter = metrics::CounterVec::New(Named("a_requests_total"), {"code"});
  auto big = metrics::GaugeVec::New(Named("big"), {"i"});  // several buffers in every form
  auto meter = metrics::GaugeVec::New(Named("meter"), {"device", "phase"});
  for (const auto& c :
       {std::shared_ptr<metrics::Collector>(counter), std::shared_ptr<metrics::Collector>(big),
        std::shared_ptr<metrics::Collector>(meter)}) {
    registry.MustRegister(c);
  }
  counter->WithLabelValues({"200"});
  counter->WithLabelValues({"500"});
  for (int i = 0; i < 400; ++i) big->WithLabelValues({std::to_string(i)}).Set(i);

  const auto set_values = [&](double base) {
    counter->WithLabelValues({"200"}).Add(std::fabs(base));
    for (int i = 0; i < 400; ++i) {
      big->WithLabelValues({std::to_string(i)}).Set(i % 3 == 0 ? base * i / 7 : std::nan(""));
    }
  };
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"first scrape", [] {}},
      {"values only, of other lengths", [&] { set_values(1234.5678); }},
      {"a family first published", [&] { meter->WithLabelValues({"device1", "B"}).Set(1); }},
      {"children before the one there was",
       [&] {
         meter->WithLabelValues({"device0", "C"}).Set(2);
         meter->WithLabelValues({"device1", "A"}).Set(1e-05);
       }},
      {"a child added to the counter", [&] { counter->WithLabelValues({"404"}).Inc(); }},
      {"values only again", [&] { set_values(-2.5e+300); }},
  };
  metrics::Gathered warm_gathered;
  Encoders warm;
  for (const auto& step : steps) {
    step.change();
    ASSERT_TRUE(registry.Gather(warm_gathered));
    std::vector<metrics::MetricFamily> straight(warm_gathered.Families().begin(),
                                                warm_gathered.Families().end());
    for (metrics::MetricFamily& f : straight) f.shape = 0;
    for (const Form form : kForms) {
      Encoders fresh;
      EXPECT_EQ(warm.Write(warm_gathered.Families(), form, true),
                fresh.Write(straight, form, false))
          << step.what << ", form " << static_cast<int>(form);
    }
  }
}

// A write that fails stops the family there in every form, whose pieces go from the layout
// straight to the sink; the layout is whole for the next scrape, with its values as they were
// and with changed ones.
TEST(Layout, FailedWriteStopsTheFamilyAndKeepsTheLayout) {
  metrics::Registry registry;
  auto big = metrics::GaugeVec::New(Named("big"), {"i"});
  registry.MustRegister(big);
  for (int i = 0; i < 400; ++i) big->WithLabelValues({std::to_string(i)}).Set(i);
  metrics::Gathered g;
  ASSERT_TRUE(registry.Gather(g));
  for (const Form form : kForms) {
    SCOPED_TRACE(static_cast<int>(form));
    Encoders encoders;
    RecordingSink whole;
    ASSERT_TRUE(encoders.WriteOne(g.Families()[0], form, whole, 0));
    ASSERT_GE(whole.writes.size(), 2u);

    RecordingSink failing(1);
    const auto st = encoders.WriteOne(g.Families()[0], form, failing, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "write: broken pipe");
    EXPECT_EQ(failing.writes, std::vector<std::string>{whole.writes[0]});

    RecordingSink again;
    ASSERT_TRUE(encoders.WriteOne(g.Families()[0], form, again, 0));
    EXPECT_EQ(again.writes, whole.writes);

    metrics::MetricFamily changed = g.Families()[0];
    changed.metrics[7].value = 1.0 / 3;
    RecordingSink warm;
    ASSERT_TRUE(encoders.WriteOne(changed, form, warm, 0));
    changed.shape = 0;
    RecordingSink straight;
    ASSERT_TRUE(Encoders().WriteOne(changed, form, straight, LayoutCache::kNoPlace));
    EXPECT_EQ(warm.writes, straight.writes);
  }
}

}  // namespace
}  // namespace exposition
