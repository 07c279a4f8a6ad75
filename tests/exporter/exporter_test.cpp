/*
 * Tests the path from one set of meter readings to the samples a scrape would see. New registers
 * five gauge families in a registry, SetMeasurements writes the readings under a device label, and
 * the helpers here gather the registry and flatten it for comparison. Most tests use a registry of
 * their own, because the same families cannot be registered twice in the default one. The last two
 * use that default registry, and the second of them does so in a child process.
 */
#include "exporter/exporter.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "support/target_command.hpp"

namespace {

using metrics::Gathered;
using metrics::LabelPair;
using metrics::MetricFamily;
using metrics::Registry;

// One gathered sample with its family name copied in, so samples of different families fit in one
// flat list.
struct Published {
  std::string family;
  std::vector<LabelPair> labels;
  double value;
};

// Keeps the registry's gathering order, which the ordering test relies on. A failed gather is
// recorded but does not stop the caller.
std::vector<Published> Gather(const Registry& r) {
  Gathered g;
  EXPECT_TRUE(r.Gather(g));
  std::vector<Published> out;
  for (const MetricFamily& f : g.Families()) {
    for (const metrics::Metric& m : f.metrics) out.push_back({f.name, m.labels, m.value});
  }
  return out;
}

double ValueOf(const Registry& r, std::string_view family, std::vector<LabelPair> labels) {
  for (const Published& p : Gather(r)) {
    // Labels are compared as a whole vector, so callers must list them in gathered order, device
    // first.
    if (p.family == family && p.labels == labels) return p.value;
  }
  ADD_FAILURE() << "no sample " << family;
  // ADD_FAILURE does not leave the function, so a value is still needed; no caller expects -1.
  return -1;
}

// Every field a distinct value, so that a field published under the wrong labels shows.
scraper::Measurements Numbered() {
  scraper::Measurements m;
  // The order fixes the numbers that the expected rows use: VoltageAN gets 1, CurrentA 7 and
  // Frequency 16.
  float* fields[] = {&m.VoltageAN,    &m.VoltageBN,      &m.VoltageCN,      &m.VoltageAB,
                     &m.VoltageBC,    &m.VoltageCA,      &m.CurrentA,       &m.CurrentB,
                     &m.CurrentC,     &m.ApparantPowerA, &m.ApparantPowerB, &m.ApparantPowerC,
                     &m.ActivePowerA, &m.ActivePowerB,   &m.ActivePowerC,   &m.Frequency};
  // Counting from 1 keeps every field apart from the 0 of an unset one, and such small integers
  // are exact in a float.
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = static_cast<float>(i + 1);
  return m;
}

TEST(Exporter, DeclaresTheFiveFamilies) {
  Registry r;
  const exporter::Exporter e = exporter::New(r);
  struct Expected {
    const metrics::GaugeVec* family;
    std::string name, help;
    std::vector<std::string> labels;
  };
  // The family pointers are borrowed from e, which stays alive for the whole test.
  const Expected expected[] = {
      {e.Voltage.get(), "siemens_pac3100_voltage", "Voltage in V", {"device", "phases"}},
      {e.Current.get(), "siemens_pac3100_current", "Current in A", {"device", "phase"}},
      {e.ApparantPower.get(),
       "siemens_pac3100_apparent_power",
       "Apparent Power in VA",
       {"device", "phase"}},
      {e.ActivePower.get(),
       "siemens_pac3100_active_power",
       "Active Power in W",
       {"device", "phase"}},
      {e.Frequency.get(), "siemens_pac3100_frequency", "Frequency in Hz", {"device"}},
  };
  for (const Expected& x : expected) {
    const metrics::Desc& d = x.family->Description();
    EXPECT_EQ(d.FqName(), x.name);
    EXPECT_EQ(d.Help(), x.help);
    EXPECT_EQ(d.VariableLabels(), x.labels);
    EXPECT_TRUE(d.ConstLabels().empty());
    EXPECT_FALSE(d.Err());
  }
}

// A registered family yields no sample until some label values have been set.
TEST(Exporter, NothingPublishedBeforeTheFirstCall) {
  Registry r;
  exporter::New(r);
  EXPECT_TRUE(Gather(r).empty());
}

TEST(Exporter, OneDeviceThenBothInGatheringOrder) {
  Registry r;
  const exporter::Exporter e = exporter::New(r);
  // device1 goes first on purpose: the expected list starts with device0, so order of publication
  // cannot pass for sorted order.
  e.SetMeasurements(Numbered(), "device1");
  const std::vector<Published> one = Gather(r);
  // Six voltages, three each of current, apparent and active power, and one frequency make 16.
  ASSERT_EQ(one.size(), 16u);
  e.SetMeasurements(Numbered(), "device0");
  e.SetMeasurements(Numbered(), "device0");  // again: values change, samples do not multiply

  std::vector<std::string> got;
  for (const Published& p : Gather(r)) {
    std::string line = p.family;
    for (const LabelPair& l : p.labels) line += " " + l.name + "=" + l.value;
    got.push_back(line);
  }
  std::vector<std::string> want;
  // Appends the lines of one family, device by device and then phase by phase. Frequency has no
  // phase label, so its two lines are pushed by hand between current and voltage, where its name
  // sorts.
  const auto add = [&](std::string family, std::string label,
                       std::initializer_list<const char*> phases) {
    for (const char* device : {"device0", "device1"}) {
      for (const char* phase : phases) {
        want.push_back("siemens_pac3100_" + family + " device=" + device + " " + label + "=" +
                       phase);
      }
    }
  };
  add("active_power", "phase", {"A", "B", "C"});
  add("apparent_power", "phase", {"A", "B", "C"});
  add("current", "phase", {"A", "B", "C"});
  want.push_back("siemens_pac3100_frequency device=device0");
  want.push_back("siemens_pac3100_frequency device=device1");
  add("voltage", "phases", {"A_B", "A_N", "B_C", "B_N", "C_A", "C_N"});
  EXPECT_EQ(got, want);
}

TEST(Exporter, EachReadingUnderItsFamilyAndPhase) {
  Registry r;
  // The returned Exporter is a temporary, gone after this statement, so the samples read below
  // must be kept alive by the registry.
  exporter::New(r).SetMeasurements(Numbered(), "device0");
  struct Row {
    const char* family;
    const char* label;
    const char* phase;
    double value;
  };
  // The values are the positions given by Numbered; CurrentA, for example, sits at index 6 and so
  // must appear as 7.
  const Row rows[] = {
      {"voltage", "phases", "A_N", 1},      {"voltage", "phases", "B_N", 2},
      {"voltage", "phases", "C_N", 3},      {"voltage", "phases", "A_B", 4},
      {"voltage", "phases", "B_C", 5},      {"voltage", "phases", "C_A", 6},
      {"current", "phase", "A", 7},         {"current", "phase", "B", 8},
      {"current", "phase", "C", 9},         {"apparent_power", "phase", "A", 10},
      {"apparent_power", "phase", "B", 11}, {"apparent_power", "phase", "C", 12},
      {"active_power", "phase", "A", 13},   {"active_power", "phase", "B", 14},
      {"active_power", "phase", "C", 15},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ValueOf(r, std::string("siemens_pac3100_") + row.family,
                      {{"device", "device0"}, {row.label, row.phase}}),
              row.value)
        << row.family << " " << row.phase;
  }
  EXPECT_EQ(ValueOf(r, "siemens_pac3100_frequency", {{"device", "device0"}}), 16);
}

TEST(Exporter, ReadingsArePublishedExactlyAsGiven) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float reading;
    double published;
  };
  // Widening a float to double is exact, so 230.2f must appear as the single nearest to 230.2 and
  // not be rounded back to 230.2.
  const Case cases[] = {
      {230.2f, 230.1999969482421875},
      {0.0f, 0.0},
      {-12.5f, -12.5},
      {50.0f, 50.0},
      {inf, std::numeric_limits<double>::infinity()},
      {-inf, -std::numeric_limits<double>::infinity()},
      {1e-45f, 1.4012984643248170709e-45},  // smallest subnormal single
  };
  for (const Case& c : cases) {
    // A fresh registry for each case lets New register the same names again and leaves no earlier
    // value behind.
    Registry r;
    scraper::Measurements m;
    m.VoltageAN = c.reading;
    exporter::New(r).SetMeasurements(m, "device0");
    const double v =
        ValueOf(r, "siemens_pac3100_voltage", {{"device", "device0"}, {"phases", "A_N"}});
    // Comparing bits rather than values would also catch a changed sign of zero.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(c.published))
        << c.reading;
  }
  Registry r;
  scraper::Measurements m;
  m.Frequency = nan;
  exporter::New(r).SetMeasurements(m, "device0");
  // NaN equals nothing, itself included, so it is checked apart from the table.
  EXPECT_TRUE(std::isnan(ValueOf(r, "siemens_pac3100_frequency", {{"device", "device0"}})));
  // Unset readings are published too, as 0.
  EXPECT_EQ(ValueOf(r, "siemens_pac3100_current", {{"device", "device0"}, {"phase", "B"}}), 0);
}

TEST(Exporter, CopiesShareTheFamilies) {
  Registry r;
  const exporter::Exporter e = exporter::New(r);
  const exporter::Exporter copy = e;
  copy.SetMeasurements(Numbered(), "device0");
  // Equal pointers mean both exporters write to the same families, so publishing through either
  // one fills the same 16 samples.
  EXPECT_EQ(e.Voltage, copy.Voltage);
  EXPECT_EQ(Gather(r).size(), 16u);
}

// Both workers publish while scrapes gather; every gathered value must be one a worker set.
TEST(Exporter, ConcurrentPublicationAndGathering) {
  Registry r;
  const exporter::Exporter e = exporter::New(r);
  // Declared after the registry and the exporter, so the threads are joined before those are
  // destroyed, even when an ASSERT below returns early.
  std::vector<std::jthread> workers;
  for (const char* device : {"device0", "device1"}) {
    // Both captures are copies: device changes with the loop, and each worker publishes through
    // its own Exporter.
    workers.emplace_back([e, device] {
      for (int cycle = 0; cycle < 2000; ++cycle) {
        scraper::Measurements m;
        // Even cycles set 50 and odd ones 230.2f; the other 13 readings stay 0, which is why the
        // check below accepts 0.
        m.VoltageAN = m.CurrentA = m.Frequency = static_cast<float>(cycle % 2 ? 230.2 : 50);
        e.SetMeasurements(m, device);
      }
    });
  }
  Gathered g;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(r.Gather(g));
    for (const MetricFamily& f : g.Families()) {
      for (const metrics::Metric& m : f.metrics) {
        // Compared with the widened float, since the double 230.2 is a different number and would
        // not match.
        ASSERT_TRUE(m.value == 0 || m.value == 50 || m.value == static_cast<double>(230.2f))
            << m.value;
      }
    }
  }
  // Destroying the jthreads joins them, so both devices are fully published and the count is 2
  // times 16.
  workers.clear();
  EXPECT_EQ(Gather(r).size(), 32u);
}

TEST(ExporterNew, RegistersInTheDefaultRegistry) {
  // This registration lasts as long as the process, so another New() in the same process would be
  // a duplicate.
  const exporter::Exporter e = exporter::New();
  e.SetMeasurements(Numbered(), "device0");
  EXPECT_EQ(
      ValueOf(metrics::DefaultRegistry(), "siemens_pac3100_frequency", {{"device", "device0"}}),
      16);
}

TEST(ExporterNewDeathTest, SecondCallEndsTheProcess) {
  // A fresh process, so that the default registry holds nothing of the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // That process is this binary again, which under an emulator has to be started through it.
  testing::internal::SetInjectableArgvs(support::TargetCommand(testing::internal::GetArgvs()));
  // The statement runs in the child alone. The marker printed between the calls shows that the
  // first succeeded and the second ended the process.
  EXPECT_DEATH(
      {
        exporter::New();
        std::fputs("first registered\n", stderr);
        exporter::New();
      },
      "first registered\nduplicate metrics collector registration attempted\n");
  testing::internal::ClearInjectableArgvs();
}

}  // namespace
