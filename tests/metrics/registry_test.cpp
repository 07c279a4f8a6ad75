/*
 * Covers what a registry accepts, what it refuses and with which text. Collectors here carry
 * descriptors but no samples, since registration judges descriptors only. Refusals come back as an
 * error object holding the text and, for a duplicate, the collector already registered;
 * MustRegister() ends the process instead.
 */
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include "metrics/vec.hpp"
#include "scripted_collector.hpp"

namespace {

using metrics::GaugeVec;
using metrics::Registry;
using metrics_test::ScriptedCollector;

// Builds a collector from (name, help, variable labels) tuples, declared in the order given.
std::shared_ptr<ScriptedCollector> Describing(
    std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> descs) {
  auto c = std::make_shared<ScriptedCollector>();
  for (auto& [name, help, labels] : descs) c->AddDesc(name, help, labels);
  return c;
}

std::string RegisterError(Registry& r, std::shared_ptr<metrics::Collector> c) {
  auto result = r.Register(std::move(c));
  // The outer error() is the registration failure, and its error member holds the printable part;
  // existing sits beside it.
  return result ? "" : result.error().error.Text();
}

TEST(Register, Rules) {
  struct Case {
    const char* what;
    // Three outcomes are easily confused. The same set of descriptors as before is a duplicate
    // collector; one known descriptor inside a different set "already exists"; the same name with
    // another help text or other label names is a disagreement. The last case shows that
    // descriptors within one new collector are held to the same rule.
    std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> second;
    std::string error;
  };
  // Each case registers {a "help a" [x]} first, then the second collector.
  const Case cases[] = {
      {"new name", {{"b", "help b", {"x"}}}, ""},
      {"invalid descriptor",
       {{"b-c", "help", {}}},
       "descriptor Desc{fqName: \"b-c\", help: \"help\", constLabels: {}, variableLabels: {}} is "
       "invalid: \"b-c\" is not a valid metric name"},
      {"other label names",
       {{"a", "help a", {"y"}}},
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
       "\"a\", help: \"help a\", constLabels: {}, variableLabels: {y}} has different label "
       "names or a different help string"},
      {"other help",
       {{"a", "other", {"x"}}},
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
       "\"a\", help: \"other\", constLabels: {}, variableLabels: {x}} has different label names "
       "or a different help string"},
      {"same descriptor in another set",
       {{"a", "help a", {"x"}}, {"b", "help b", {}}},
       "descriptor Desc{fqName: \"a\", help: \"help a\", constLabels: {}, variableLabels: {x}} "
       "already exists with the same fully-qualified name and const label values"},
      {"identical set",
       {{"a", "help a", {"x"}}},
       "duplicate metrics collector registration attempted"},
      {"two descriptors disagreeing among themselves",
       {{"c", "help c", {}}, {"c", "help c", {"z"}}},
       "a previously registered descriptor with the same fully-qualified name as Desc{fqName: "
       "\"c\", help: \"help c\", constLabels: {}, variableLabels: {z}} has different label names "
       "or a different help string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry r;
    // Stops the test if the base collector is refused, since the second result would then mean
    // nothing.
    ASSERT_EQ(RegisterError(r, Describing({{"a", "help a", {"x"}}})), "");
    EXPECT_EQ(RegisterError(r, Describing(c.second)), c.error);
  }
}

TEST(Register, DuplicateNamesTheExistingCollector) {
  Registry r;
  auto first = GaugeVec::New({"siemens", "pac3100", "voltage", "Voltage in V"}, {"device"});
  // A separate object with an equal description: duplicates are recognised by descriptors, not by
  // address.
  auto second = GaugeVec::New({"siemens", "pac3100", "voltage", "Voltage in V"}, {"device"});
  ASSERT_TRUE(r.Register(first));
  auto result = r.Register(second);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.Text(), "duplicate metrics collector registration attempted");
  // The caller gets the collector registered first and can go on using it in place of the refused
  // one.
  EXPECT_EQ(result.error().existing, first);
}

TEST(Register, RefusedCollectorLeavesNoTrace) {
  Registry r;
  // Fails on its second descriptor; its first must not block a later registration.
  ASSERT_NE(RegisterError(r, Describing({{"a", "h", {}}, {"b-c", "h", {}}})), "");
  EXPECT_EQ(RegisterError(r, Describing({{"a", "h", {}}})), "");
  // A null pointer is refused with an error too; the exact text is left open.
  EXPECT_NE(RegisterError(r, nullptr), "");
}

TEST(Register, CollectorWithoutDescriptorsIsAlwaysTaken) {
  Registry r;
  EXPECT_EQ(RegisterError(r, Describing({})), "");
  // Two empty descriptor sets are equal, yet they do not count as duplicates. Collectors that hide
  // their descriptors depend on this.
  EXPECT_EQ(RegisterError(r, Describing({})), "");
}

TEST(MustRegisterDeathTest, EndsTheProcessWithTheErrorText) {
  Registry r;
  r.MustRegister(Describing({{"a", "h", {}}}));
  // The statement runs in a child process, so the registry in this process is unchanged. The ^
  // requires the message to come first in the error output.
  EXPECT_DEATH(r.MustRegister(Describing({{"a", "h", {}}})),
               "^duplicate metrics collector registration attempted\n");
}

TEST(DefaultRegistry, IsOneObject) {
  // Compares addresses, so two equal but separate registries would fail.
  EXPECT_EQ(&metrics::DefaultRegistry(), &metrics::DefaultRegistry());
}

}  // namespace
