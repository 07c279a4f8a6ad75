#include "negotiation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace exposition {
namespace {

constexpr const char* kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

std::string Proto(const std::string& rest) {
  return std::string(kProto) + rest;
}

struct AcceptCase {
  std::string accept;
  Format want;
};

TEST(NegotiateFormat, ChoosesFromAcceptHeader) {
  const AcceptCase cases[] = {
      {"", Format::Text},
      {"application/json", Format::Text},
      {"*/*", Format::Text},
      {"*", Format::Text},
      {"text/plain", Format::Text},
      {"text/plain;version=0.0.5", Format::Text},
      {Proto(";encoding=delimited"), Format::ProtoDelimited},
      {Proto(";encoding=text"), Format::ProtoText},
      {Proto(";encoding=compact-text"), Format::ProtoCompactText},
      {Proto(""), Format::Text},
      {Proto(";encoding=json"), Format::Text},
      // The first element does not match, the second does.
      {"text/plain;version=0.0.5," + Proto(";encoding=delimited"), Format::ProtoDelimited},
      // What Prometheus itself sends.
      {Proto(";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1"),
       Format::ProtoDelimited},
      // Quality orders the elements.
      {"text/plain;version=0.0.4;q=0.3," + Proto(";encoding=delimited;q=0.7"),
       Format::ProtoDelimited},
      {Proto(";encoding=delimited;q=0.3,text/plain;q=0.5"), Format::Text},
      {"text/plain;q=0.5," + Proto(";encoding=text;q=0.9"), Format::ProtoText},
      // Equal quality keeps the header's order.
      {"text/plain," + Proto(";encoding=delimited"), Format::Text},
      // Quality only orders: q=0 can still be chosen.
      {Proto(";encoding=delimited;q=0"), Format::ProtoDelimited},
      // An unreadable quality counts as 0.
      {"text/plain;q=high," + Proto(";encoding=delimited;q=0.1"), Format::ProtoDelimited},
      {"text/plain;q= 0.9," + Proto(";encoding=delimited;q=0.1"), Format::ProtoDelimited},
      // An empty version counts as none.
      {"text/plain;version=," + Proto(";encoding=delimited"), Format::Text},
      // Comparisons are exact and case-sensitive.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.metricfamily;"
       "encoding=delimited",
       Format::Text},
      {Proto(";encoding=Delimited"), Format::Text},
      {"Text/Plain;version=0.0.5," + Proto(";encoding=text"), Format::ProtoText},
      // Spaces around elements, type, subtype, keys and values are removed.
      {" application / vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ;"
       " encoding = delimited ",
       Format::ProtoDelimited},
      // Malformed elements and parameters are skipped.
      {"a/b/c,text," + Proto(";encoding=delimited"), Format::ProtoDelimited},
      {Proto(";garbage;encoding=delimited"), Format::ProtoDelimited},
      {",,;;," + Proto(";encoding=delimited"), Format::ProtoDelimited},
      // A repeated parameter counts with its last value.
      {Proto(";encoding=text;encoding=delimited"), Format::ProtoDelimited},
      // The parameter value keeps what follows the first "=".
      {Proto(";encoding==delimited"), Format::Text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateFormat(c.accept), c.want) << "Accept: " << c.accept;
  }
}

// The preference rule is no ordering: each of these two goes before the other. Any header,
// however crafted, must come out with a choice and no out-of-bounds access.
TEST(NegotiateFormat, SurvivesRulesThatAreNoOrdering) {
  EXPECT_EQ(NegotiateFormat("*/*;q=0.9,text/plain;q=0.1"), Format::Text);
  std::string accept;
  for (int i = 0; i < 600; ++i) {
    accept += i % 3 == 0 ? "*/*;q=0.9," : i % 3 == 1 ? "text/*;q=0.5," : "a/b;q=0.1,";
  }
  accept += Proto(";encoding=compact-text;q=0.05");
  EXPECT_EQ(NegotiateFormat(accept), Format::ProtoCompactText);
}

// The order the elements are tried in is defined by moving each element forward while it goes
// before its neighbour. This reference applies that rule literally to elements whose parse is
// known, and the choice must agree with it on any mix of them.
struct Element {
  std::string text;
  bool star_type;
  bool star_subtype;
  float quality;
  std::optional<Format> match;
};

bool GoesBefore(const Element& a, const Element& b) {
  if (a.quality > b.quality) return true;
  if (!a.star_type && b.star_type) return true;
  if (!a.star_subtype && b.star_subtype) return true;
  return false;
}

Format Reference(std::vector<Element> elements) {
  for (std::size_t i = 1; i < elements.size(); ++i) {
    for (std::size_t j = i; j > 0 && GoesBefore(elements[j], elements[j - 1]); --j) {
      std::swap(elements[j], elements[j - 1]);
    }
  }
  for (const auto& e : elements) {
    if (e.match) return *e.match;
  }
  return Format::Text;
}

TEST(NegotiateFormat, AgreesWithTheInsertionOrderOnAnyMix) {
  const float nan = std::nanf("");
  const Element pool[] = {
      {"*/*;q=0.9", true, true, 0.9f, {}},
      {"*;q=0.2", true, true, 0.2f, {}},
      {"*/*;q=nan", true, true, nan, {}},
      {"*/plain;q=0.6", true, false, 0.6f, {}},
      {"text/*;q=0.5", false, true, 0.5f, {}},
      {"application/*", false, true, 1, {}},
      {"text/plain;q=0.1", false, false, 0.1f, Format::Text},
      {"text/plain;q=0.7", false, false, 0.7f, Format::Text},
      {"text/plain;q=nan", false, false, nan, Format::Text},
      {"text/plain;version=0.0.5;q=0.8", false, false, 0.8f, {}},
      {"application/json;q=0.95", false, false, 0.95f, {}},
      {"a/b;q=nan", false, false, nan, {}},
      {Proto(";encoding=delimited;q=0.7"), false, false, 0.7f, Format::ProtoDelimited},
      {Proto(";encoding=text"), false, false, 1, Format::ProtoText},
      {Proto(";encoding=compact-text;q=nan"), false, false, nan, Format::ProtoCompactText},
      {Proto(";encoding=compact-text;q=0.1"), false, false, 0.1f, Format::ProtoCompactText},
  };
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1), count(1, 12);
  for (int round = 0; round < 20000; ++round) {
    std::vector<Element> elements(count(random));
    std::string accept;
    for (auto& e : elements) {
      e = pool[pick(random)];
      accept += (accept.empty() ? "" : ",") + e.text;
    }
    ASSERT_EQ(NegotiateFormat(accept), Reference(elements)) << "Accept: " << accept;
  }
}

// A header at the server's limit of a megabyte is decided in one pass.
TEST(NegotiateFormat, HugeHeaderIsDecided) {
  std::string accept;
  for (int i = 0; i < 131000; ++i) accept += "*/*,";
  for (int i = 0; i < 131000; ++i) accept += "a/b,";
  accept += Proto(";encoding=delimited");
  EXPECT_EQ(NegotiateFormat(accept), Format::ProtoDelimited);
}

TEST(ContentType, NamesEachFormat) {
  EXPECT_EQ(ContentType(Format::Text), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(Format::ProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  EXPECT_EQ(ContentType(Format::ProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=text");
  EXPECT_EQ(ContentType(Format::ProtoCompactText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text");
}

struct EncodingCase {
  std::string accept_encoding;
  bool gzip;
};

TEST(AcceptsGzip, LooseGzipRule) {
  const EncodingCase cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate", true},
      {"deflate, gzip", true},
      {"deflate", false},
      {"br,deflate", false},
      {"gzip;q=0", true},  // parameters are not examined
      {"gzip;q=1.0, identity; q=0.5", true},
      {" \tgzip\t ", true},
      {"GZIP", false},
      {"Gzip", false},
      {"x-gzip", false},
      {"gzipper", false},
      {"gzip ;q=1", false},
      {"*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsGzip(c.accept_encoding), c.gzip) << "Accept-Encoding: " << c.accept_encoding;
  }
}

// A remembered choice is given only for the very values it was made for: a change to either
// header, back and forth, or to values too long to remember, is decided again.
TEST(Negotiator, RemembersOnlyTheSameHeaderValues) {
  const std::string delimited = Proto(";encoding=delimited");
  const std::string long_delimited = std::string(Negotiator::kMaxRemembered, ' ') + delimited;
  const std::string long_text = std::string(Negotiator::kMaxRemembered, ' ') + "text/plain";
  const struct {
    std::string accept;
    std::string accept_encoding;
  } requests[] = {
      {"", ""},
      {delimited, ""},
      {delimited, ""},
      {delimited, "gzip"},
      {"", "gzip"},
      {"", ""},
      {long_delimited, "gzip"},
      {long_text, "gzip"},
      {long_text, std::string(Negotiator::kMaxRemembered, ' ') + "gzip"},
      {long_text, ""},
      {delimited, "gzip"},
      {delimited, "deflate"},
  };
  Negotiator negotiator;
  for (const auto& r : requests) {
    const Choice choice = negotiator.Choose(r.accept, r.accept_encoding);
    EXPECT_EQ(choice.format, NegotiateFormat(r.accept)) << r.accept << " | " << r.accept_encoding;
    EXPECT_EQ(choice.gzip, AcceptsGzip(r.accept_encoding))
        << r.accept << " | " << r.accept_encoding;
  }
}

}  // namespace
}  // namespace exposition
