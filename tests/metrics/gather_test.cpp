/*
 * Tests what a Registry gathers from its collectors: the order of families and samples, the checks
 * that drop a bad sample, and the reuse of one result object over many gatherings. Collectors
 * either script their samples or swap descriptors and label sets in place, and the result is
 * flattened to text and compared with an expected string or with a fresh gathering. The reuse
 * tests also follow each family's shape number, which must not stay the same when the layout
 * changes. The last test gathers while other threads set values.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "metrics/registry.hpp"
#include "metrics/vec.hpp"
#include "scripted_collector.hpp"

namespace {

using metrics::Gathered;
using metrics::LabelPair;
using metrics::MetricFamily;
using metrics::MetricType;
using metrics::Registry;
using metrics_test::Sample;
using metrics_test::ScriptedCollector;

// One line per sample, "name{a=x,b=y} value", families in order; enough to compare results.
std::string Flat(const Gathered& g) {
  std::string out;
  for (const MetricFamily& f : g.Families()) {
    // The kind is printed as its enum number; in the expected texts below a counter is 0, a gauge
    // 1, a summary 2 and a histogram 4.
    out += "# " + f.name + " " + f.help + " " + std::to_string(static_cast<int>(f.type)) + "\n";
    for (const metrics::Metric& m : f.metrics) {
      out += f.name + "{";
      for (const LabelPair& l : m.labels) out += l.name + "=" + l.value + ",";
      // std::to_string prints six decimals, so smaller differences between values don't show in a
      // comparison.
      out += "} " + std::to_string(m.value);
      if (f.type == MetricType::Summary) {
        out += " n=" + std::to_string(m.sample_count) + " sum=" + std::to_string(m.sample_sum);
        for (const metrics::Quantile& q : m.quantiles) {
          out += " q" + std::to_string(q.quantile) + "=" + std::to_string(q.value);
        }
      }
      out += "\n";
    }
  }
  return out;
}

// What a family's shape number stands for: everything but the values.
std::string Layout(const MetricFamily& f) {
  std::string out = f.name + " " + f.help + " " + std::to_string(static_cast<int>(f.type));
  // Samples are written in their gathered order, so a reordering counts as another layout, as does
  // a new help text or kind.
  for (const metrics::Metric& m : f.metrics) {
    out += "\n";
    for (const LabelPair& l : m.labels) out += l.name + "=" + l.value + ",";
  }
  return out;
}

std::string GatherFlat(const Registry& r, std::string* error = nullptr) {
  // A new Gathered on each call means nothing carries over from an earlier gathering, which makes
  // this the reference for the tests that keep one warm. The text is returned even when the
  // gathering reports errors, because the samples that passed are still in the result.
  Gathered g;
  auto status = r.Gather(g);
  if (error) *error = status ? "" : status.error().Text();
  return Flat(g);
}

TEST(Gather, EmptyRegistryAndEmptyFamilies) {
  Registry r;
  EXPECT_EQ(GatherFlat(r), "");
  // A vector with no children yet is registered but yields neither a family header nor an error.
  r.MustRegister(metrics::GaugeVec::New({"", "", "unused", "h"}, {"x"}));
  std::string error = "unset";
  EXPECT_EQ(GatherFlat(r, &error), "");
  EXPECT_EQ(error, "");
}

TEST(Gather, FamiliesByNameSamplesByLabels) {
  Registry r;
  auto zeta = metrics::GaugeVec::New({"", "", "zeta", "Z"}, {"phase", "device"});
  auto alpha = metrics::CounterVec::New({"", "", "alpha", "A"}, {});
  r.MustRegister(zeta);
  r.MustRegister(alpha);
  // The children are made out of order on purpose. Labels come out by name, so device precedes
  // phase although phase was declared first, and samples are then ordered by device before phase.
  // Values compare by byte: capitals sort before small letters, and "A_B" before "A_N" before "B".
  for (const char* phase : {"b", "a", "C", "B", "A_N", "A_B"}) {
    zeta->WithLabelValues({phase, "device1"}).Set(1);
    zeta->WithLabelValues({phase, "device0"}).Set(0);
  }
  alpha->WithLabelValues({}).Inc();
  EXPECT_EQ(GatherFlat(r),
            "# alpha A 0\n"
            "alpha{} 1.000000\n"
            "# zeta Z 1\n"
            "zeta{device=device0,phase=A_B,} 0.000000\n"
            "zeta{device=device0,phase=A_N,} 0.000000\n"
            "zeta{device=device0,phase=B,} 0.000000\n"
            "zeta{device=device0,phase=C,} 0.000000\n"
            "zeta{device=device0,phase=a,} 0.000000\n"
            "zeta{device=device0,phase=b,} 0.000000\n"
            "zeta{device=device1,phase=A_B,} 1.000000\n"
            "zeta{device=device1,phase=A_N,} 1.000000\n"
            "zeta{device=device1,phase=B,} 1.000000\n"
            "zeta{device=device1,phase=C,} 1.000000\n"
            "zeta{device=device1,phase=a,} 1.000000\n"
            "zeta{device=device1,phase=b,} 1.000000\n");
}

TEST(Gather, SamplesFromAnyOrderAreSortedFewerLabelsFirst) {
  Registry r;
  auto c = std::make_shared<ScriptedCollector>();
  const std::size_t m = c->AddDesc("m");
  // The number of labels decides first: none, then one, then two. Between the two samples with two
  // labels, a=1 ties, so b decides and 1 precedes 2. The first entry also has its own labels put
  // in name order before it is compared, giving a=1,b=2.
  c->samples = {
      {m, MetricType::Gauge, {{"b", "2"}, {"a", "1"}}, 4},  // labels out of name order
      {m, MetricType::Gauge, {{"a", "0"}}, 3},
      {m, MetricType::Gauge, {}, 1},
      {m, MetricType::Gauge, {{"a", "1"}, {"b", "1"}}, 2},
      {m, MetricType::Gauge, {{"x", "0"}}, 5},  // same value, other name: a distinct sample
  };
  r.MustRegister(c);
  EXPECT_EQ(GatherFlat(r),
            "# m help 1\n"
            "m{} 1.000000\n"
            "m{a=0,} 3.000000\n"
            "m{x=0,} 5.000000\n"
            "m{a=1,b=1,} 2.000000\n"
            "m{a=1,b=2,} 4.000000\n");
}

TEST(Gather, SummariesCarryCountSumAndQuantiles) {
  Registry r;
  auto c = std::make_shared<ScriptedCollector>();
  // The scripted value 0.5 is spread over the summary: a count of 3, a sum of 3 * 0.5 = 1.5, and
  // quantiles of 0.5 and 1.0. The plain value field of a summary stays 0.
  c->samples = {{c->AddDesc("pause_seconds"), MetricType::Summary, {}, 0.5}};
  r.MustRegister(c);
  EXPECT_EQ(GatherFlat(r),
            "# pause_seconds help 2\n"
            "pause_seconds{} 0.000000 n=3 sum=1.500000 q0.500000=0.500000 q1.000000=1.000000\n");
}

// One scripted gathering and its outcome. The number that starts each sample is an index into
// descs, so the order of the names there matters.
struct CheckCase {
  const char* what;
  std::vector<std::string> descs;  // names; "name|help" sets a help text
  std::vector<Sample> samples;
  std::string kept;   // Flat() of the result
  std::string error;  // the gathering's error text
};

std::shared_ptr<ScriptedCollector> Scripted(const CheckCase& c) {
  auto s = std::make_shared<ScriptedCollector>();
  for (const std::string& d : c.descs) {
    // "m|other" splits at the first bar into name "m" and help "other"; a plain "m" takes the
    // default help, which the expected texts show as "help".
    const auto bar = d.find('|');
    if (bar == std::string::npos) {
      s->AddDesc(d);
    } else {
      s->AddDesc(d.substr(0, bar), d.substr(bar + 1));
    }
  }
  s->samples = c.samples;
  // With describe off, registration doesn't see the descriptors, so conflicting ones such as "m"
  // and "m|other" get as far as the gathering, whose checks are the subject here.
  s->describe = false;
  return s;
}

TEST(Gather, ChecksDropTheFailingSampleAndRecordWhy) {
  using T = MetricType;
  // The first sample kept under a name fixes the help and kind for later ones, and of two samples
  // with equal labels the first stays. A single error is reported bare, while two or more get a
  // count line and a bullet each, in collection order. A summary s reserves s_count and s_sum but
  // not s_bucket, which a histogram reserves as well. The collision is found in either order: when
  // s_sum was collected first, it is the summary that gets dropped.
  const CheckCase cases[] = {
      {"other help under one name",
       {"m", "m|other"},
       {{0, T::Gauge, {}, 1}, {1, T::Gauge, {{"a", "x"}}, 2}},
       "# m help 1\nm{} 1.000000\n",
       "collected metric m {a=\"x\"} has help \"other\" but should have \"help\""},
      {"other kind under one name",
       {"m"},
       {{0, T::Gauge, {}, 1}, {0, T::Counter, {{"a", "x"}}, 2}},
       "# m help 1\nm{} 1.000000\n",
       "collected metric m {a=\"x\"} should be a gauge, not a counter"},
      {"invalid label name",
       {"m"},
       {{0, T::Gauge, {{"__x", "1"}}, 1}, {0, T::Gauge, {{"a-b", "1"}}, 1}, {0, T::Gauge, {}, 3}},
       "# m help 1\nm{} 3.000000\n",
       "2 error(s) occurred:\n"
       "* collected metric m {\"__x\"=\"1\"} has a label with an invalid name: \"__x\"\n"
       "* collected metric m {\"a-b\"=\"1\"} has a label with an invalid name: \"a-b\""},
      {"repeated label name",
       {"m"},
       {{0, T::Gauge, {{"a", "1"}, {"a", "2"}}, 1}},
       "",
       "collected metric m {a=\"1\",a=\"2\"} has two or more labels named \"a\""},
      {"label value not UTF-8",
       {"m"},
       {{0, T::Gauge, {{"a", "\xff"}}, 1}},
       "",
       "collected metric m {a=\"\\xff\"} has a label named \"a\" whose value is not valid UTF-8"},
      {"same labels twice, in order and out of order",
       {"m"},
       {{0, T::Gauge, {{"a", "1"}}, 1},
        {0, T::Gauge, {{"a", "2"}}, 2},
        {0, T::Gauge, {{"a", "2"}}, 3},
        {0, T::Gauge, {{"a", "1"}}, 4}},
       "# m help 1\nm{a=1,} 1.000000\nm{a=2,} 2.000000\n",
       "2 error(s) occurred:\n"
       "* collected metric m {a=\"2\"} was collected before with the same name and label values\n"
       "* collected metric m {a=\"1\"} was collected before with the same name and label values"},
      {"series of an earlier summary",
       {"s", "s_count", "s_sum", "s_bucket"},
       {{0, T::Summary, {}, 1}, {1, T::Gauge, {}, 1}, {2, T::Gauge, {}, 1}, {3, T::Gauge, {}, 7}},
       "# s help 2\ns{} 0.000000 n=3 sum=3.000000 q0.500000=1.000000 q1.000000=2.000000\n"
       "# s_bucket help 1\ns_bucket{} 7.000000\n",
       "2 error(s) occurred:\n"
       "* collected metric s_count {} collides with previously collected summary named s\n"
       "* collected metric s_sum {} collides with previously collected summary named s"},
      {"summary after its series",
       {"s_sum", "s"},
       {{0, T::Counter, {}, 1}, {1, T::Summary, {}, 1}},
       "# s_sum help 0\ns_sum{} 1.000000\n",
       "collected summary s {} collides with previously collected metric named s_sum"},
      {"histogram owns _bucket",
       {"h", "h_bucket"},
       {{0, T::Histogram, {}, 1}, {1, T::Gauge, {}, 1}},
       "# h help 4\nh{} 1.000000\n",
       "collected metric h_bucket {} collides with previously collected histogram named h"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A registry per case, so that names kept in one case can't collide with those of the next.
    Registry r;
    r.MustRegister(Scripted(c));
    std::string error;
    // This call fills error, so it has to come before the comparison of the error text.
    EXPECT_EQ(GatherFlat(r, &error), c.kept);
    EXPECT_EQ(error, c.error);
  }
}

TEST(Gather, InvalidDescriptorInASampleIsAnError) {
  // Registered without descriptors, so registration cannot catch it.
  struct Sneaky : metrics::Collector {
    // The descriptor is a member so that it outlives the gathering, which receives it by
    // reference. A Desc with a bad name can still be constructed; it only carries its error, and
    // the gathering turns that into an error of its own.
    metrics::Desc bad{"bad name", "h", {}};
    void Describe(std::vector<const metrics::Desc*>&) const override {}
    void Collect(metrics::SampleSink& sink) const override {
      sink.Add(bad, MetricType::Gauge, {}, 1);
    }
  };
  Registry r;
  r.MustRegister(std::make_shared<Sneaky>());
  std::string error;
  EXPECT_EQ(GatherFlat(r, &error), "");
  EXPECT_EQ(error,
            "collected metric bad name {} has an invalid descriptor: \"bad name\" is not a valid "
            "metric name");
}

TEST(Gather, ErrorsFromSeveralCollectorsCombineInCollectionOrder) {
  Registry r;
  auto first = std::make_shared<ScriptedCollector>();
  first->samples = {{first->AddDesc("m"), MetricType::Gauge, {}, 1}};
  auto second = std::make_shared<ScriptedCollector>();
  // The second help text for m clashes with the one from the first collector, so the checks must
  // hold across collectors and not just within one. The byte 0xc3 opens a two-byte UTF-8 sequence
  // that never ends, which makes the value of v invalid.
  second->samples = {{second->AddDesc("m", "other"), MetricType::Gauge, {}, 2},
                     {second->AddDesc("n"), MetricType::Gauge, {{"v", "\xc3"}}, 2}};
  second->describe = false;  // registration would refuse the second help text of m
  // The registration order shows in the result: first is collected first, so its help text becomes
  // the one that m should have.
  r.MustRegister(first);
  r.MustRegister(second);
  std::string error;
  // The only sample of n failed, so no header for n appears either.
  EXPECT_EQ(GatherFlat(r, &error), "# m help 1\nm{} 1.000000\n");
  EXPECT_EQ(error,
            "2 error(s) occurred:\n"
            "* collected metric m {} has help \"other\" but should have \"help\"\n"
            "* collected metric n {v=\"\\xc3\"} has a label named \"v\" whose value is not valid "
            "UTF-8");
}

// A warm Gathered must give exactly what a fresh one gives, however the families come and go.
TEST(Gather, ReusedResultEqualsAFreshOne) {
  // The fixed seed gives the same sequence of rounds on every run, so a failing round number can
  // be reproduced.
  std::mt19937 rng(42);
  auto c = std::make_shared<ScriptedCollector>();
  const char* names[] = {"a", "b_long_family_name_beyond_small_strings", "c", "d", "e", "f"};
  for (const char* n : names) c->AddDesc(n);
  Registry r;
  r.MustRegister(c);
  Gathered warm;
  std::map<std::string, std::pair<std::string, std::uint64_t>> shapes;  // layout and number
  for (int round = 0; round < 300; ++round) {
    c->samples.clear();
    // Between 0 and 11 samples; a round with none must leave the warm result empty.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const std::size_t d = rng() % std::size(names);
      std::vector<LabelPair> labels;
      // Each label is present about half the time, and the phase value is 0 to 19 characters long,
      // so label counts and string lengths keep changing under the reused storage. Equal label
      // sets can turn up in one family, which is why the error texts are compared as well.
      if (rng() % 2) labels.push_back({"device", "device" + std::to_string(rng() % 3)});
      if (rng() % 2) labels.push_back({"phase", std::string(rng() % 20, 'x')});
      c->samples.push_back({d, MetricType::Gauge, labels, static_cast<double>(rng() % 100)});
    }
    std::string fresh_error;
    // The collector isn't touched between the fresh and the warm gathering, so both see the same
    // samples.
    const std::string fresh = GatherFlat(r, &fresh_error);
    auto status = r.Gather(warm);
    ASSERT_EQ(Flat(warm), fresh) << "round " << round;
    ASSERT_EQ(status ? "" : status.error().Text(), fresh_error) << "round " << round;

    // A family whose shape number stayed has the layout it had.
    std::map<std::string, std::pair<std::string, std::uint64_t>> now;
    for (const MetricFamily& f : warm.Families()) {
      ASSERT_NE(f.shape, 0u);
      now[f.name] = {Layout(f), f.shape};
      // Only the previous round is remembered, so a family that was absent then has nothing to be
      // compared with.
      const auto before = shapes.find(f.name);
      if (before == shapes.end()) continue;
      // Checked in one direction only: an equal number demands an equal layout, but a new number
      // for an unchanged layout is accepted here.
      if (before->second.second == f.shape) {
        EXPECT_EQ(before->second.first, now[f.name].first) << "round " << round;
      }
    }
    shapes = std::move(now);
  }
}

// Values alone keep every family's shape number; a child or a family that appears gives only its
// own family a new one.
TEST(Gather, ShapeStaysWhileOnlyValuesChange) {
  Registry r;
  auto v = metrics::GaugeVec::New({"", "", "v", "h"}, {"device", "phase"});
  auto w = metrics::GaugeVec::New({"", "", "w", "h"}, {});
  auto late = metrics::GaugeVec::New({"", "", "u", "h"}, {});
  // late is registered now but has no child, so the first gathering finds two families and not
  // three.
  for (const auto& vec : {v, w, late}) r.MustRegister(vec);
  v->WithLabelValues({"device0", "B"}).Set(1);
  w->WithLabelValues({}).Set(1);
  Gathered g;
  ASSERT_TRUE(r.Gather(g));
  // Reads g through a reference but returns a copy, so first still holds the old numbers after the
  // next gathering overwrites g.
  const auto shapes = [&] {
    std::map<std::string, std::uint64_t> out;
    for (const MetricFamily& f : g.Families()) out[f.name] = f.shape;
    return out;
  };
  const auto first = shapes();
  ASSERT_EQ(first.size(), 2u);

  v->WithLabelValues({"device0", "B"}).Set(2);
  w->WithLabelValues({}).Set(2);
  ASSERT_TRUE(r.Gather(g));
  EXPECT_EQ(shapes(), first);

  v->WithLabelValues({"device0", "A"}).Set(3);  // sorts before the child there was
  late->WithLabelValues({}).Set(3);             // sorts before both families
  ASSERT_TRUE(r.Gather(g));
  const auto second = shapes();
  ASSERT_EQ(second.size(), 3u);
  EXPECT_NE(second.at("v"), first.at("v"));
  // w moves from second to third place when u appears in front, yet keeps its number: a family's
  // place among the others is not part of its shape.
  EXPECT_EQ(second.at("w"), first.at("w"));
  EXPECT_EQ(Flat(g),
            "# u h 1\nu{} 3.000000\n# v h 1\nv{device=device0,phase=A,} 3.000000\n"
            "v{device=device0,phase=B,} 2.000000\n# w h 1\nw{} 2.000000\n");
  // Nothing changed since the last gathering, so the numbers given to the new child and the new
  // family must hold too.
  ASSERT_TRUE(r.Gather(g));
  EXPECT_EQ(shapes(), second);
}

// Keeps its descriptors and label sets in place and makes one anew where another was, as a step
// says: the new one takes a new number, which the gathering must not mistake for the old one's.
class InPlaceCollector final : public metrics::Collector {
 public:
  // emplace on an optional destroys the old object and builds the new one in the same storage, so
  // the address stays while the content changes. A gathering that recognised a descriptor or label
  // set by its address alone would be fooled.
  std::array<std::optional<metrics::Desc>, 2> descs;
  std::array<std::optional<metrics::FixedLabels>, 3> sets;
  std::vector<std::pair<std::size_t, std::size_t>> reported;  // descriptor and set, in order

  // Reports no descriptors, as the steps replace them after registration.
  void Describe(std::vector<const metrics::Desc*>&) const override {}
  void Collect(metrics::SampleSink& sink) const override {
    // Starts over in each gathering, so a sample's value is its place in reported: the first pair
    // gives 1, the second 2. The expected texts thus show which entry a sample came from.
    double value = 0;
    for (const auto& [d, s] : reported) {
      // Both indices must name a slot that has been filled, because an empty optional may not be
      // dereferenced.
      sink.AddFixed(*descs[d], MetricType::Gauge, *sets[s], ++value);
    }
  }
};

TEST(Gather, FixedLabelsAndDescriptorsMadeAnewInPlaceAreGatheredAfresh) {
  using Pairs = std::vector<LabelPair>;
  // The changes build on each other: a step starts from the state the one before it left, so steps
  // can't be reordered or removed without changing the expected texts after them.
  struct Step {
    const char* what;
    std::function<void(InPlaceCollector&)> change;
    std::string flat;
    std::string error;
  };
  const auto pair = [](const char* phase) { return Pairs{{"device", "d0"}, {"phase", phase}}; };
  // The steps named "and again" change nothing after a failure: a warm gathering must report the
  // same error a second time and not take the known sample as already checked.
  const Step steps[] = {
      {"first gathering", [](InPlaceCollector&) {},
       "# m help 1\nm{device=d0,phase=A,} 1.000000\nm{device=d0,phase=B,} 2.000000\n", ""},
      {"nothing changed", [](InPlaceCollector&) {},
       "# m help 1\nm{device=d0,phase=A,} 1.000000\nm{device=d0,phase=B,} 2.000000\n", ""},
      {"a label value of the same length",
       [&](InPlaceCollector& c) { c.sets[1].emplace(pair("C")); },
       "# m help 1\nm{device=d0,phase=A,} 1.000000\nm{device=d0,phase=C,} 2.000000\n", ""},
      {"a new child, reported first",
       [&](InPlaceCollector& c) {
         // The new set is reported ahead of the two known ones, so each of those moves one place
         // back and A goes from value 1 to 2. Remembering samples by position would pair them with
         // the wrong labels.
         c.sets[2].emplace(pair("0"));
         c.reported = {{0, 2}, {0, 0}, {0, 1}};
       },
       "# m help 1\nm{device=d0,phase=0,} 1.000000\nm{device=d0,phase=A,} 2.000000\n"
       "m{device=d0,phase=C,} 3.000000\n",
       ""},
      {"a child removed", [](InPlaceCollector& c) { c.reported = {{0, 0}, {0, 1}}; },
       "# m help 1\nm{device=d0,phase=A,} 1.000000\nm{device=d0,phase=C,} 2.000000\n", ""},
      {"a family appearing",
       [](InPlaceCollector& c) {
         // The new family sorts before m and uses label set 2, which was last reported under m, so
         // a set must not stay tied to one family.
         c.descs[1].emplace("l", "late", std::vector<std::string>{"device", "phase"});
         c.reported = {{1, 2}, {0, 0}, {0, 1}};
       },
       "# l late 1\nl{device=d0,phase=0,} 1.000000\n"
       "# m help 1\nm{device=d0,phase=A,} 2.000000\nm{device=d0,phase=C,} 3.000000\n",
       ""},
      {"a descriptor with other help",
       [](InPlaceCollector& c) {
         // Name and label sets stay as they were; only the help differs, so the header of m has to
         // change while l is left alone.
         c.descs[0].emplace("m", "other", std::vector<std::string>{"device", "phase"});
       },
       "# l late 1\nl{device=d0,phase=0,} 1.000000\n"
       "# m other 1\nm{device=d0,phase=A,} 2.000000\nm{device=d0,phase=C,} 3.000000\n",
       ""},
      {"a descriptor with another name",
       [](InPlaceCollector& c) {
         // The samples must move to a family n, and no m may remain in the warm result.
         c.descs[0].emplace("n", "other", std::vector<std::string>{"device", "phase"});
       },
       "# l late 1\nl{device=d0,phase=0,} 1.000000\n"
       "# n other 1\nn{device=d0,phase=A,} 2.000000\nn{device=d0,phase=C,} 3.000000\n",
       ""},
      {"one set reported twice", [](InPlaceCollector& c) { c.reported = {{0, 0}, {0, 0}}; },
       "# n other 1\nn{device=d0,phase=A,} 1.000000\n",
       "collected metric n {device=\"d0\",phase=\"A\"} was collected before with the same name and "
       "label values"},
      {"and again", [](InPlaceCollector&) {}, "# n other 1\nn{device=d0,phase=A,} 1.000000\n",
       "collected metric n {device=\"d0\",phase=\"A\"} was collected before with the same name and "
       "label values"},
      {"a value that is not UTF-8",
       [](InPlaceCollector& c) {
         // Replaces a set that was gathered without error before, so its earlier good outcome must
         // not be reused. The sample with phase A is still kept.
         c.sets[1].emplace(Pairs{{"device", "\xff"}});
         c.reported = {{0, 0}, {0, 1}};
       },
       "# n other 1\nn{device=d0,phase=A,} 1.000000\n",
       "collected metric n {device=\"\\xff\"} has a label named \"device\" whose value is not "
       "valid "
       "UTF-8"},
      {"and again", [](InPlaceCollector&) {}, "# n other 1\nn{device=d0,phase=A,} 1.000000\n",
       "collected metric n {device=\"\\xff\"} has a label named \"device\" whose value is not "
       "valid "
       "UTF-8"},
  };
  auto c = std::make_shared<InPlaceCollector>();
  c->descs[0].emplace("m", "help", std::vector<std::string>{"device", "phase"});
  c->sets[0].emplace(pair("A"));
  c->sets[1].emplace(pair("B"));
  c->reported = {{0, 0}, {0, 1}};
  Registry r;
  r.MustRegister(c);
  Gathered warm;
  std::map<std::string, std::pair<std::string, std::uint64_t>> shapes;  // layout and number
  for (const Step& step : steps) {
    // The change comes first, then the warm gathering, then a fresh one. Both are held to the same
    // expected text, so a failure in the warm one alone points to something carried over from an
    // earlier step.
    step.change(*c);
    auto status = r.Gather(warm);
    EXPECT_EQ(Flat(warm), step.flat) << step.what;
    EXPECT_EQ(status ? "" : status.error().Text(), step.error) << step.what;
    std::string fresh_error;
    EXPECT_EQ(GatherFlat(r, &fresh_error), step.flat) << step.what;
    EXPECT_EQ(fresh_error, step.error) << step.what;

    std::map<std::string, std::pair<std::string, std::uint64_t>> now;
    for (const MetricFamily& f : warm.Families()) {
      now[f.name] = {Layout(f), f.shape};
      const auto before = shapes.find(f.name);
      if (before == shapes.end()) continue;
      const bool same_layout = before->second.first == now[f.name].first;
      if (before->second.second == f.shape) {
        EXPECT_TRUE(same_layout) << step.what;
      }
      // The other direction, stricter than in the random test: an unchanged layout must keep its
      // number. When l appears, m moves to second place and its values go from 1, 2 to 2, 3, but
      // its layout is the same and so must be its number. Steps that expect an error are exempt.
      if (same_layout && step.error.empty()) {
        EXPECT_EQ(before->second.second, f.shape) << step.what;
      }
    }
    shapes = std::move(now);
  }
}

// Setters store known bit patterns; a gathering must only ever see one of them, whole.
TEST(Gather, ConcurrentWithSettersSeesWholeValues) {
  Registry r;
  auto v = metrics::GaugeVec::New({"", "", "v", "h"}, {"device", "phase"});
  r.MustRegister(v);
  // The upper and lower 32-bit halves all differ from pattern to pattern, so a value put together
  // from two stores matches none of them. The upper half of the third with the lower half of the
  // fourth, for example, gives 0x0123456776543210.
  const double patterns[] = {0, std::bit_cast<double>(0x7ff0000000000001ull) /* NaN */,
                             std::bit_cast<double>(0x0123456789abcdefull),
                             std::bit_cast<double>(0xfedcba9876543210ull)};
  const auto known = [&](double x) {
    for (double p : patterns) {
      // Compares bits, because a NaN is not equal to itself and would never be recognised with ==.
      if (std::bit_cast<std::uint64_t>(p) == std::bit_cast<std::uint64_t>(x)) return true;
    }
    return false;
  };
  std::atomic<bool> stop{false};
  std::vector<std::jthread> setters;
  for (const char* device : {"device0", "device1"}) {
    // device is captured by value, since the loop variable is gone by the time the thread may read
    // it; the rest is shared by reference.
    setters.emplace_back([&, device] {
      unsigned i = 0;
      // The body runs at least once even if stop is already set, so each setter has made its three
      // children before it ends. The count at the end relies on that.
      do {
        for (const char* phase : {"A", "B", "C"}) {
          // In one pass the three phases get the same pattern, starting with the NaN at index 1;
          // the fourth pass wraps round to index 0.
          v->WithLabelValues({device, phase}).Set(patterns[(i + 1) % std::size(patterns)]);
        }
        ++i;
      } while (!stop.load());
    });
  }
  // One result is reused for all the gatherings, so children also appear while it is warm.
  Gathered g;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(r.Gather(g));
    for (const MetricFamily& f : g.Families()) {
      for (const metrics::Metric& m : f.metrics) ASSERT_TRUE(known(m.value));
    }
  }
  // stop has to be set before clear(), which destroys the jthreads and so joins them; the other
  // way round the join would wait for loops that never end.
  stop = true;
  setters.clear();
  ASSERT_TRUE(r.Gather(g));
  ASSERT_EQ(g.Families().size(), 1u);
  // With the setters joined, all children exist: 2 devices times 3 phases makes 6.
  EXPECT_EQ(g.Families()[0].metrics.size(), 6u);
}

}  // namespace
