/*
 * Checks how name parts are joined into a metric name and which names, labels and label values a
 * Desc accepts. The accept and reject cases sit in one table: each entry builds a Desc, and its
 * Err() must be absent or carry the expected text. A last test fixes the order in which labels are
 * handed back.
 */
#include "metrics/desc.hpp"

#include <gtest/gtest.h>

namespace {

using metrics::BuildFQName;
using metrics::Desc;
using metrics::LabelPair;

TEST(BuildFQName, JoinsTheNonEmptyPartsAndNeedsAName) {
  EXPECT_EQ(BuildFQName("siemens", "pac3100", "voltage"), "siemens_pac3100_voltage");
  EXPECT_EQ(BuildFQName("", "pac3100", "voltage"), "pac3100_voltage");
  EXPECT_EQ(BuildFQName("siemens", "", "voltage"), "siemens_voltage");
  EXPECT_EQ(BuildFQName("", "", "voltage"), "voltage");
  EXPECT_EQ(BuildFQName("siemens", "pac3100", ""), "");
}

struct DescCase {
  std::string name;
  std::vector<std::string> labels;
  std::vector<LabelPair> const_labels;
  std::string error;  // empty: valid
};

TEST(Desc, NameAndLabelChecks) {
  // A colon is allowed in a metric name, even in front, but not in a label name: "a:b_c9" passes
  // while the label "a:b" fails. One leading underscore passes in a label, two fail. Variable and
  // constant labels share one set of names, so "device" in both counts as a duplicate.
  const DescCase cases[] = {
      {"siemens_pac3100_voltage", {"device", "phases"}, {}, ""},
      {"a:b_c9", {"_x", "Y1"}, {}, ""},
      {":colon_first", {}, {}, ""},
      {"", {}, {}, "\"\" is not a valid metric name"},
      {"9lives", {}, {}, "\"9lives\" is not a valid metric name"},
      {"bad-name", {}, {}, "\"bad-name\" is not a valid metric name"},
      {"m", {"a:b"}, {}, "\"a:b\" is not a valid label name for metric \"m\""},
      {"m", {"1a"}, {}, "\"1a\" is not a valid label name for metric \"m\""},
      {"m", {""}, {}, "\"\" is not a valid label name for metric \"m\""},
      {"m", {"__reserved"}, {}, "\"__reserved\" is not a valid label name for metric \"m\""},
      {"m",
       {"device", "device"},
       {},
       "duplicate label names in constant and variable labels for metric \"m\""},
      {"m",
       {"device"},
       {{"device", "x"}},
       "duplicate label names in constant and variable labels for metric \"m\""},
      {"m", {}, {{"__c", "x"}}, "\"__c\" is not a valid label name for metric \"m\""},
      {"m", {}, {{"c", "\xff"}}, "label value \"\\xff\" is not valid UTF-8"},
  };
  for (const DescCase& c : cases) {
    const Desc d(c.name, "help", c.labels, c.const_labels);
    if (c.error.empty()) {
      EXPECT_FALSE(d.Err().has_value()) << c.name << ": " << d.Err()->Text();
    } else {
      // ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(d.Err().has_value()) << c.name;
      EXPECT_EQ(d.Err()->Text(), c.error);
    }
  }
}

TEST(Desc, KeepsDeclarationOrderOfVariableLabels) {
  // Variable labels keep the order given, since values are later matched to them by position;
  // constant labels come back sorted by name, so z, a becomes a, z.
  const Desc d("m", "h", {"phases", "device"}, {{"z", "1"}, {"a", "2"}});
  EXPECT_EQ(d.VariableLabels(), (std::vector<std::string>{"phases", "device"}));
  EXPECT_EQ(d.ConstLabels(), (std::vector<LabelPair>{{"a", "2"}, {"z", "1"}}));
}

}  // namespace
