// Start-up of the real binary: its lines in order, and the ways it refuses to start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <fstream>

#include "harness.hpp"
#include "support/target_command.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

// A pseudo-terminal that stands in for an adapter nobody answers on.
struct Pty {
  // The member initialisers below run first, so openpty overwrites the -1s and the zeros; name
  // receives the path of the slave end, which the tests link to.
  Pty() { openpty(&master, &slave, name, nullptr, nullptr); }
  ~Pty() {
    close(slave);
    close(master);
  }
  int master = -1, slave = -1;
  char name[64] = {};
};

class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running.
    if (auto why = e2e::WhyNoNamespaces()) GTEST_SKIP() << *why;
  }
  // Entries go into dev_, the directory each test hands to ExporterProcess, so a test decides
  // which adapters exist by what it links.
  void Link(const char* entry, const std::string& target) {
    std::filesystem::create_symlink(target, dev_.Path() / entry);
  }
  e2e::TempDir dev_;
};

// MatchesRegex compares the whole text, so this one line with its final newline also proves that
// nothing else was printed.
const char* kPanicMissing =
    "\x1b\\[90m[^\x1b]{31}\x1b\\[0m \x1b\\[1m\x1b\\[31mPNC\x1b\\[0m\x1b\\[0m "
    "\x1b\\[36merror=\x1b\\[0m\x1b\\[31m\"connecting modbus client: no such file or directory\""
    "\x1b\\[0m\n";

TEST_F(StartupTest, FirstMeterMissingPanicsWithTwoAndNothingElse) {
  e2e::ExporterProcess p(dev_.Path());
  const auto st = p.WaitExit(10s);
  // WaitExit gives an optional result; ASSERT leaves the test here rather than dereference an
  // empty one.
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 2);
  EXPECT_THAT(p.Stdout(), MatchesRegex(kPanicMissing));
  EXPECT_THAT(p.Stderr(), StartsWith("panic: \n\n"));
}

TEST_F(StartupTest, SecondMeterMissingPanicsWithTwoAndNothingElse) {
  // Declared before the process, so it is destroyed after it and the terminal stays open while the
  // exporter runs.
  Pty usb0;
  Link("ttyUSB0", usb0.name);
  e2e::ExporterProcess p(dev_.Path());
  const auto st = p.WaitExit(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 2);
  EXPECT_THAT(p.Stdout(), MatchesRegex(kPanicMissing));
}

TEST_F(StartupTest, MeterThatIsNotATerminalPanics) {
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // exporter starts.
  std::ofstream(dev_.Path() / "ttyUSB0") << "not a terminal";
  e2e::ExporterProcess p(dev_.Path());
  const auto st = p.WaitExit(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 2);
  EXPECT_THAT(p.Stdout(), HasSubstr("error=\x1b[0m\x1b[31m\"connecting modbus client: serial: "
                                    "could not set setting: inappropriate ioctl for device\""));
  // The last group accepts newlines, as the panic text runs over several lines.
  EXPECT_THAT(p.Stderr(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} serial: could not get "
                                       "setting: inappropriate ioctl for device\npanic: (.|\n)*"));
}

TEST_F(StartupTest, LinesInOrderStartingBannerStartedLine) {
  Pty usb0, usb1;
  Link("ttyUSB0", usb0.name);
  Link("ttyUSB1", usb1.name);
  e2e::ExporterProcess p(dev_.Path());
  ASSERT_TRUE(p.WaitListening(10s)) << p.Stdout() << p.Stderr();
  const std::string out = p.Stdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 11u) << out;
  EXPECT_THAT(lines[0],
              MatchesRegex("\x1b\\[90m[^\x1b]{31}\x1b\\[0m \x1b\\[32mINF\x1b\\[0m starting"));
  EXPECT_EQ(lines[1], "");  // the banner's first line
  EXPECT_EQ(lines[10], "\xe2\x87\xa8 http server started on [::]:9555");
  // The search starts just past the first line, whose colour codes are expected.
  EXPECT_EQ(out.find('\x1b', lines[0].size()), std::string::npos)
      << "the server's own output is plain when standard output is not a terminal";
}

TEST_F(StartupTest, PortTakenGivesBannerFatalLineAndOne) {
  Pty usb0, usb1;
  Link("ttyUSB0", usb0.name);
  Link("ttyUSB1", usb1.name);
  e2e::ExporterProcess first(dev_.Path());
  // The first instance must hold the port before the second one tries to bind it.
  ASSERT_TRUE(first.WaitListening(10s));
  e2e::TempDir logs;
  const auto st = first.RunBeside(support::TargetCommand({PME_EXPORTER}), logs.Path() / "out",
                                  logs.Path() / "err");
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  std::ifstream in(logs.Path() / "out");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Exactly 11 here: the fatal line takes the place of the server's started line and nothing
  // follows it.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_THAT(lines[0], HasSubstr("INF\x1b[0m starting"));
  EXPECT_EQ(lines[1], "");
  EXPECT_THAT(
      lines[10],
      MatchesRegex("\x1b\\[90m[^\x1b]{31}\x1b\\[0m \x1b\\[1m\x1b\\[31mFTL\x1b\\[0m\x1b\\[0m "
                   "\x1b\\[36merror=\x1b\\[0m\x1b\\[31m\"listen tcp :9555: bind: address "
                   "already in use\"\x1b\\[0m"));
}

}  // namespace
