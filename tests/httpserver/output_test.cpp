// What the server writes itself: logger entries, connection error log lines, banner.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "answer.hpp"
#include "banner.hpp"
#include "logger.hpp"

namespace httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A pipe whose read side collects what the logger under test writes.
class Pipe {
 public:
  Pipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int WriteEnd() const { return fds_[1]; }
  // Reads until read returns 0 or less. The write end stays open in this object, so no end of file
  // comes: the non-blocking read side returns -1 once the pipe is empty. What is drained is gone,
  // and a second call returns just what was written since.
  std::string Drain() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Takes the date as a person writes it and turns it into tm's own counting: 2024 becomes 124 and
// March becomes 2. The weekday, the day of the year and the zone name stay zero.
std::tm Local(int year, int mon, int mday, int hour, int min, int sec, long gmtoff) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_gmtoff = gmtoff;
  return t;
}

TEST(FormatTime, WritesRfc3339WithTrimmedNanosecondsAndNumericZone) {
  struct Case {
    // Trailing zeros of the nine digits are dropped: 1000 ns is .000001, and 0 leaves out the
    // point as well.
    long nanos;
    // Seconds east of UTC: -34200 is nine and a half hours west, written -09:30, and 0 is written
    // Z.
    long gmtoff;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 0, "2024-03-07T14:05:09Z"},
      {500000000, 0, "2024-03-07T14:05:09.5Z"},
      {123456789, 3600, "2024-03-07T14:05:09.123456789+01:00"},
      {1000, 7200, "2024-03-07T14:05:09.000001+02:00"},
      {10, -34200, "2024-03-07T14:05:09.00000001-09:30"},
      {0, 19800, "2024-03-07T14:05:09+05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(Local(2024, 3, 7, 14, 5, 9, c.gmtoff), c.nanos), c.want);
  }
}

TEST(HttpDate, WritesImfFixdateInGmtForEachSecondAsked) {
  struct Case {
    std::time_t t;
    std::string want;
  };
  // Asked in this order, so that the per-second cache must notice each change.
  const Case cases[] = {
      {1678194309, "Tue, 07 Mar 2023 13:05:09 GMT"}, {1678194310, "Tue, 07 Mar 2023 13:05:10 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {1678194309, "Tue, 07 Mar 2023 13:05:09 GMT"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::HttpDate(c.t), c.want) << c.t;
}

TEST(FormatTime, FollowsTheLocalZone) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // The fraction is optional in the pattern, since a time that falls on a whole second prints
  // none.
  EXPECT_THAT(
      LocalTimeNow(),
      MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})?Z)"));
  ::setenv("TZ", "XXX-3", 1);
  ::tzset();
  // A POSIX TZ offset counts westwards, so XXX-3 lies three hours east of UTC. tzset makes the C
  // library read the changed variable, which is removed at the end because it holds for the whole
  // process.
  EXPECT_THAT(LocalTimeNow(),
              MatchesRegex(R"(.*T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})?\+03:00)"));
  ::unsetenv("TZ");
  ::tzset();
}

TEST(AppendJSONString, EscapesWhatWouldBreakTheLineOrTheJSON) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1b[31m", R"("\u001b[31m")"},
      {"\x7f", R"("\u007f")"},
      {"\xC3\xBC \xE2\x87\xA8", "\"\xC3\xBC \xE2\x87\xA8\""},  // UTF-8 stays
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xE2\x87", R"("cut \ufffd\ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(FormatEntry, PutsTheMembersInOrderWithoutBlanks) {
  // The line number goes in as 42 and comes out as a quoted string. The message's closing line
  // feeds are kept as \n, so that the entry stays on one line.
  EXPECT_EQ(FormatEntry("2024-03-07T14:05:09.5+01:00", "-", "watt", "recover.cpp", 42,
                        "[PANIC RECOVER] boom thread 1 [running]:\n  a\n  b\n\n"),
            R"({"time":"2024-03-07T14:05:09.5+01:00","level":"-","prefix":"watt",)"
            R"("file":"recover.cpp","line":"42",)"
            R"("message":"[PANIC RECOVER] boom thread 1 [running]:\n  a\n  b\n\n"})"
            "\n");
}

TEST(Logger, WritesPrintAndErrorEntriesAndDropsTheLowerLevels) {
  const Pipe out;
  const Logger logger("watt", out.WriteEnd());
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  // __LINE__ + 1 names the next line, so the logging call must stay directly below.
  const unsigned print_line = __LINE__ + 1;
  logger.Print("printed");
  const unsigned error_line = __LINE__ + 1;
  logger.Error("write: broken pipe");

  const std::string written = out.Drain();
  const std::string time = R"(\{"time":"[-0-9T:.Z+]+",)";
  // MatchesRegex has to match the whole text, so an entry from Debug, Info or Warn would fail it
  // too.
  EXPECT_THAT(written,
              MatchesRegex(time + R"("level":"-","prefix":"watt","file":"output_test.cpp",)" +
                           R"("line":")" + std::to_string(print_line) +
                           R"(","message":"printed"\}
)" + time + R"("level":"ERROR","prefix":"watt","file":"output_test.cpp","line":")" +
                           std::to_string(error_line) +
                           R"(","message":"write: broken pipe"\}
)"));
}

TEST(Logger, ColoursTheLevelOnATerminalOnly) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // What is written to the slave end is read back from the master end. The pipe further down is
  // the counterpart that is no terminal.
  const Logger on_terminal("watt", slave);
  EXPECT_TRUE(on_terminal.Coloured());
  on_terminal.Error("x");
  char buf[512];
  const ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buf, static_cast<std::size_t>(n)),
              HasSubstr("\"level\":\"\x1b[31mERROR\x1b[0m\""));
  ::close(master);
  ::close(slave);

  const Pipe out;
  EXPECT_FALSE(Logger("watt", out.WriteEnd()).Coloured());
}

TEST(ConnErrorLog, WritesNameColonMessage) {
  const Pipe out;
  const ConnErrorLog log("watt", out.WriteEnd());
  log.Write(
      "http: Accept error: accept tcp [::]:9555: accept4: too many open files; retrying in 5ms");
  EXPECT_EQ(out.Drain(),
            "watt: http: Accept error: accept tcp [::]:9555: accept4: too many open files; "
            "retrying in 5ms\n");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // "a\nb\n" gives "a" and "b" and leaves at on 4, the text's size. An unfinished last line would
  // leave it short and fail the check below.
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  EXPECT_EQ(at, text.size()) << "text does not end with a line feed";
  return lines;
}

TEST(Banner, HasNineLinesAndColoursOnlyVersionAndAddress) {
  const auto plain = Lines(Banner(false));
  // An assertion that ends the test, since the lines are indexed up to 8 below.
  ASSERT_EQ(plain.size(), 9u);
  EXPECT_EQ(plain[0], "");
  EXPECT_THAT(plain[4], MatchesRegex(R"(.* v[0-9]+\.[0-9]+\.[0-9]+)"));
  EXPECT_THAT(plain[6], MatchesRegex("https://[a-z.-]+"));
  EXPECT_THAT(Banner(false), Not(HasSubstr("\x1b")));

  const auto coloured = Lines(Banner(true));
  ASSERT_EQ(coloured.size(), 9u);
  EXPECT_THAT(coloured[4], MatchesRegex(".* \x1b\\[31mv[0-9.]+\x1b\\[0m"));
  EXPECT_EQ(coloured[6], "\x1b[34m" + plain[6] + "\x1b[0m");
  for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 7u, 8u}) EXPECT_EQ(coloured[i], plain[i]);
}

TEST(StartedLine, StartsWithTheArrowAndColoursTheAddress) {
  EXPECT_EQ(StartedLine("[::]:9555", false), "\xE2\x87\xA8 http server started on [::]:9555\n");
  EXPECT_EQ(StartedLine("0.0.0.0:9555", true),
            "\xE2\x87\xA8 http server started on \x1b[32m0.0.0.0:9555\x1b[0m\n");
}

}  // namespace
}  // namespace httpserver
