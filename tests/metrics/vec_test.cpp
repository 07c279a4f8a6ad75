/*
 * Checks labelled metric vectors together with the gauges and counters they hand out. The tests
 * get a vector through New, look children up by label values, and judge them by address, value or
 * error text; a child keeps its address, so a reference taken early is compared with later
 * lookups. Two tests use threads: eight racing to create the same children, and one adding
 * children while the test thread collects. Those threads are joined before the final counts are
 * read.
 */
#include "metrics/vec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "metrics/registry.hpp"

namespace {

using metrics::CounterVec;
using metrics::GaugeVec;

std::shared_ptr<GaugeVec> Voltage() {
  return GaugeVec::New({"siemens", "pac3100", "voltage", "Voltage in V"}, {"device", "phases"});
}

TEST(MetricVec, DeclaresItsDescriptor) {
  auto v = Voltage();
  EXPECT_EQ(v->Description().FqName(), "siemens_pac3100_voltage");
  EXPECT_EQ(v->Description().Help(), "Voltage in V");
  EXPECT_EQ(v->Description().VariableLabels(), (std::vector<std::string>{"device", "phases"}));
  EXPECT_FALSE(v->Description().Err());
  auto bad = GaugeVec::New({"", "", "bad name", "h"}, {});
  ASSERT_TRUE(bad->Description().Err());
  EXPECT_FALSE(metrics::Registry().Register(bad));
}

TEST(MetricVec, SameValuesGiveTheSameChildStartingAtZero) {
  auto v = Voltage();
  metrics::Gauge& a = v->WithLabelValues({"device0", "A_N"});
  EXPECT_EQ(a.Value(), 0);
  a.Set(230);
  EXPECT_EQ(&v->WithLabelValues({"device0", "A_N"}), &a);
  EXPECT_NE(&v->WithLabelValues({"device0", "B_N"}), &a);
  // Values are matched to labels by position, so the same two strings swapped name another child.
  EXPECT_NE(&v->WithLabelValues({"A_N", "device0"}), &a);
  EXPECT_EQ(v->WithLabelValues({"device0", "A_N"}).Value(), 230);
}

TEST(MetricVec, LookupErrors) {
  auto v = Voltage();
  struct Case {
    std::vector<std::string_view> values;
    std::string error;
  };
  // In the first UTF-8 case 0xC3 opens a two-byte sequence but 0x28 is no continuation byte; it is
  // printable, so the message shows it as a plain parenthesis. The bytes F4 90 80 80 would decode
  // to U+110000, one past the last code point.
  const Case cases[] = {
      {{"device0"},
       "inconsistent label cardinality: expected 2 label values but got 1 in [\"device0\"]"},
      {{"a", "b", "c"},
       "inconsistent label cardinality: expected 2 label values but got 3 in [\"a\" \"b\" \"c\"]"},
      {{"device0", "\xc3\x28"}, "label value \"\\xc3(\" is not valid UTF-8"},
      {{"\xed\xa0\x80", "A"}, "label value \"\\xed\\xa0\\x80\" is not valid UTF-8"},  // surrogate
      {{"\xc0\xaf", "A"}, "label value \"\\xc0\\xaf\" is not valid UTF-8"},           // overlong
      {{"\xf4\x90\x80\x80", "A"}, "label value \"\\xf4\\x90\\x80\\x80\" is not valid UTF-8"},
      {{"caf\xc3\xa9", "\xf0\x9f\x94\x8c"}, ""},
  };
  for (const Case& c : cases) {
    auto child = v->GetMetricWithLabelValues(c.values);
    EXPECT_EQ(child ? "" : child.error().Text(), c.error);
  }
}

TEST(MetricVecDeathTest, WrongLabelCountEndsTheProcess) {
  auto v = Voltage();
  EXPECT_DEATH(v->WithLabelValues({"device0"}), "inconsistent label cardinality");
}

TEST(Gauge, SetAddIncDec) {
  metrics::Gauge g;
  g.Set(1.5);
  g.Add(2);
  g.Inc();
  g.Dec();
  g.Dec();
  // 1.5 + 2 + 1 - 1 - 1 = 2.5; every step is exact in binary, so plain equality holds.
  EXPECT_EQ(g.Value(), 2.5);
  g.Set(-0.25);
  EXPECT_EQ(g.Value(), -0.25);
}

TEST(Counter, GrowsAndRefusesToShrink) {
  auto c = CounterVec::New({"", "", "requests_total", "h"}, {"code"});
  metrics::Counter& ok = c->WithLabelValues({"200"});
  ok.Inc();
  ok.Add(2.5);
  EXPECT_EQ(ok.Value(), 3.5);
  EXPECT_DEATH(ok.Add(-1), "counter cannot decrease in value");
}

TEST(MetricVec, ConcurrentFirstUseGivesOneChild) {
  auto v = Voltage();
  constexpr int kThreads = 8;
  std::array<metrics::Gauge*, kThreads> got{};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string phase = std::to_string(i);
        metrics::Gauge& g = v->WithLabelValues({"device0", phase});
        g.Inc();
        if (i == 199) got[static_cast<std::size_t>(t)] = &g;
      }
    });
  }
  // Destroying a jthread joins it, so all slots are written before they are read below.
  threads.clear();
  for (metrics::Gauge* g : got) EXPECT_EQ(g, got[0]);
  // Each thread raises the child for phase 199 once, so a second child or a lost increment would
  // leave less than 8.
  EXPECT_EQ(got[0]->Value(), kThreads);
}

// Collections run without the lock while children are added: each sees whole children, every
// one with its labels, always in label order, and the last sees them all.
TEST(MetricVec, CollectionDuringAdditionSeesWholeChildrenInOrder) {
  struct Seen final : metrics::SampleSink {
    std::vector<std::string> phases;
    void Add(const metrics::Desc&, metrics::MetricType, std::span<const metrics::LabelPair> labels,
             double) override {
      ASSERT_EQ(labels.size(), 2u);
      EXPECT_EQ(labels[0].value, "device0");
      phases.push_back(labels[1].value);
    }
    void AddSummary(const metrics::Desc&, std::span<const metrics::LabelPair>, std::uint64_t,
                    double, std::span<const metrics::Quantile>) override {}
  };
  auto v = Voltage();
  constexpr int kChildren = 300;
  std::atomic<bool> done{false};
  std::jthread adder([&] {
    // Keys that land before, between and after those already there.
    for (int i = 0; i < kChildren; ++i) {
      // 7919 and 300 share no factor, so each k from 0 to 299 comes up once, scattered: 0, 119,
      // 238, 57 and so on.
      const int k = (i * 7919) % kChildren;
      v->WithLabelValues({"device0", std::to_string(1000 + k)});
    }
    done = true;
  });
  for (int round = 0; round < 100000 && !done; ++round) {
    Seen seen;
    v->Collect(seen);
    ASSERT_TRUE(std::is_sorted(seen.phases.begin(), seen.phases.end()));
  }
  // The last collection must start after the final child is in; the loop above may also have
  // stopped at its round limit.
  adder.join();
  Seen all;
  v->Collect(all);
  EXPECT_EQ(all.phases.size(), static_cast<std::size_t>(kChildren));
  EXPECT_TRUE(std::is_sorted(all.phases.begin(), all.phases.end()));
}

}  // namespace
