#include "procfs.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace collectors {
namespace {

// The command name itself holds spaces and parentheses. Cutting at the first ")" would leave ") x)
// S 1 ..." and shift the later fields; cutting at the last one leaves " S 1 4242 ...".
constexpr const char* kStat =
    "4242 (power (meter)) x) S 1 4242 4242 0 -1 4194560 1520 0 3 0 250 130 0 0 20 0 4 0 123456 "
    "12345678 1000 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";

TEST(ParseProcStat, ReadsFieldsAfterTheLastParenthesis) {
  const auto st = ParseProcStat(kStat);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->utime, 250u);
  EXPECT_EQ(st->stime, 130u);
  EXPECT_EQ(st->num_threads, 4);
  EXPECT_EQ(st->starttime, 123456u);
  EXPECT_EQ(st->vsize, 12345678u);
  EXPECT_EQ(st->rss, 1000);
  // rss is the last field needed; nothing after it matters.
  EXPECT_TRUE(ParseProcStat("1 (a) R 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5 6 -2"));
  // An unused field may take any 64-bit value, signed or not.
  EXPECT_TRUE(
      ParseProcStat("1 (a) R 18446744073709551615 -9223372036854775808 007 0 -1 0 0 0 0 0 7 8 0 0 "
                    "20 0 1 0 5 6 7"));
}

TEST(ParseProcStat, RejectsMalformedContents) {
  const char* cases[] = {
      "",
      "4242 power S 1 4242",                                         // no command name
      "4242 )power( S 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5 6 7",  // parentheses reversed
      "1 (a) R 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5 6",           // rss missing
      "1 (a) R 1 1 1 0 -1 0 0 0 0 0 x 8 0 0 20 0 1 0 5 6 7",         // utime not a number
      "1 (a) R 1 1 1 0 -1 0 0 0 0 0 -7 8 0 0 20 0 1 0 5 6 7",        // utime negative
      "1 (a) R 1 1 1 0 -1 zz 0 0 0 0 7 8 0 0 20 0 1 0 5 6 7",        // unused field garbled
      "1 (a) R 1 1 1 0 -1 - 0 0 0 0 7 8 0 0 20 0 1 0 5 6 7",         // unused field a lone sign
      "1 (a) R 1 1 1 0 -1 +5 0 0 0 0 7 8 0 0 20 0 1 0 5 6 7",        // unused field with a plus
      "1 (a) R 1 1 1 0 -1 5x 0 0 0 0 7 8 0 0 20 0 1 0 5 6 7",        // unused field trailing junk
      "1 (a) R 18446744073709551616 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5 6 7",  // beyond 64 bits
      "1 (a) R -9223372036854775809 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5 6 7",  // below 64 bits
      "1 (a) R 1 1 1 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 5 99999999999999999999 7",  // vsize overflow
  };
  for (const char* c : cases) EXPECT_FALSE(ParseProcStat(c)) << c;
}

constexpr const char* kLimitsHead =
    "Limit                     Soft Limit           Hard Limit           Units     \n";

TEST(ParseProcLimits, ReadsSoftLimits) {
  const std::string limits =
      std::string(kLimitsHead) +
      "Max cpu time              unlimited            unlimited            "
      "seconds   \n"
      "Max open files            1024                 524288               "
      "files     \n"
      "Max address space         unlimited            unlimited            "
      "bytes     \n"
      "Max nice priority         0                    0                    \n";
  const auto parsed = ParseProcLimits(limits);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->max_open_files, 1024u);
  // The word "unlimited" is read as the largest 64-bit value, which keeps it distinct from a limit
  // that is absent.
  EXPECT_EQ(parsed->max_address_space, std::numeric_limits<std::uint64_t>::max());

  const auto only_heading = ParseProcLimits(kLimitsHead);
  ASSERT_TRUE(only_heading);
  EXPECT_FALSE(only_heading->max_open_files);
  EXPECT_FALSE(only_heading->max_address_space);
}

TEST(ParseProcLimits, RejectsAnyMalformedLine) {
  const char* lines[] = {
      "Max open files 1024 4096 files\n",        // no two-space gap after the name
      "Min open files            1024  4096\n",  // name not beginning with Max
      "Max open files            lots  4096\n",  // soft limit not a number
      "Max open files            1024  -1\n",    // hard limit not a number
      "Max open files            1024\n",        // hard limit missing
      "\n",                                      // empty line
  };
  for (const char* line : lines) {
    // The heading in front is accepted on its own above, so a failure here comes from the added
    // line.
    EXPECT_FALSE(ParseProcLimits(std::string(kLimitsHead) + line)) << line;
  }
}

// A limit raised or broken between two reads is seen at the next one.
TEST(ProcLimitsParser, ParsesAgainWhenTheContentsChange) {
  const auto limits = [](const char* open_files) {
    return std::string(kLimitsHead) + "Max open files            " + open_files + "  4096\n";
  };
  const struct {
    std::string contents;
    std::optional<std::uint64_t> max_open_files;  // nullopt: the file is malformed
  } reads[] = {
      {limits("1024"), 1024},         {limits("1024"), 1024},         {limits("2048"), 2048},
      {limits("lots"), std::nullopt}, {limits("lots"), std::nullopt}, {limits("1024"), 1024},
  };
  ProcLimitsParser parser;
  for (const auto& read : reads) {
    const auto& parsed = parser.Parse(read.contents);
    ASSERT_EQ(parsed.has_value(), read.max_open_files.has_value()) << read.contents;
    if (parsed) {
      EXPECT_EQ(parsed->max_open_files, read.max_open_files) << read.contents;
    }
  }
}

TEST(ParseBootTime, FindsTheBtimeLine) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1700000000\nprocesses 3\n"), 1700000000u);
  // A last line without a newline still counts.
  EXPECT_EQ(ParseBootTime("btime 42"), 42u);
  EXPECT_FALSE(ParseBootTime("cpu  1 2 3\nprocesses 3\n"));
  EXPECT_FALSE(ParseBootTime("btime\n"));
  EXPECT_FALSE(ParseBootTime("btime soon\n"));
  EXPECT_FALSE(ParseBootTime("btimes 5\n"));
  EXPECT_FALSE(ParseBootTime(""));
}

}  // namespace
}  // namespace collectors
