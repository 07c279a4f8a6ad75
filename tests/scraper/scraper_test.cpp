// The meter connection against the simulated meter on a pseudo-terminal.
#include "scraper/scraper.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "meter_sim/meter_sim.hpp"
#include "modbuslink/link.hpp"
#include "render.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace scraper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using meter_sim::Behaviour;
using meter_sim::Mode;

using support::MemoryFile;
using support::StderrRedirect;

// The error line of a failed reading: level error, no message, the one field "error".
std::string ErrorLine(const std::string& line, const std::string& error) {
  constexpr std::size_t kStampAt = 5;  // after the grey colour mark
  constexpr std::size_t kStampLength = 31;
  // The time stamp can't be predicted, so it is copied from the line under test and the rest is
  // rendered around it. A line too short to hold one gets an empty stamp and then fails the
  // comparison, where substr could have thrown.
  const std::string stamp = line.size() > kStampAt ? line.substr(kStampAt, kStampLength) : "";
  const consolelog::Field fields[] = {{"error", error}};
  return consolelog::RenderLine(stamp, consolelog::Level::Error, "", fields);
}

// Index i means the same reading here, in Fields, in kValues and in meter_sim::kRegisters. The
// texts are compared letter by letter with what the scraper logs, so their spelling has to follow
// it, "Freaquency" included. Each ends in a colon and a space, ready for the cause to be appended.
const char* const kContexts[16] = {
    "reading Voltage A-N: ",      "reading Voltage B-N: ",      "reading Voltage C-N: ",
    "reading Voltage A-B: ",      "reading Voltage B-C: ",      "reading Voltage A-C: ",
    "reading Current A: ",        "reading Current B: ",        "reading Current C: ",
    "reading Apparent Power A: ", "reading Apparent Power B: ", "reading Apparent Power C: ",
    "reading Active Power A: ",   "reading Active Power B: ",   "reading Active Power C: ",
    "reading Freaquency: ",
};

// Lays the named members out in the order in which the registers are read, so that a test can
// compare or blank a reading by its index. Slot 5 is VoltageCA, which the log calls "Voltage A-C".
std::array<float, 16> Fields(const Measurements& m) {
  return {m.VoltageAN,    m.VoltageBN,      m.VoltageCN,      m.VoltageAB,
          m.VoltageBC,    m.VoltageCA,      m.CurrentA,       m.CurrentB,
          m.CurrentC,     m.ApparantPowerA, m.ApparantPowerB, m.ApparantPowerC,
          m.ActivePowerA, m.ActivePowerB,   m.ActivePowerC,   m.Frequency};
}

// Equal bit for bit, so that a NaN counts as passed on unchanged.
void ExpectSameBits(const std::array<float, 16>& got, const meter_sim::Values& want) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Comparing with == would also let -0.0 pass for 0.0, and so hide a failed reading in slot 14,
    // where the meter holds -0.0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
        << meter_sim::kRegisters[i].name << ": " << got[i] << " vs " << want[i];
  }
}

using support::TempDir;

// No two values are alike, so an answer stored in the wrong field shows up. None has the bits of
// plain 0.0, the value a failed reading leaves behind.
const meter_sim::Values kValues{220.5F,  221.25F, 219.75F,
                                381.5F,  382.0F,  380.25F,
                                5.5F,    -100.0F, std::numeric_limits<float>::quiet_NaN(),
                                1213.0F, 1100.5F, std::numeric_limits<float>::infinity(),
                                1150.0F, 1.0e-3F, -0.0F,
                                50.0F};

// Members are destroyed from the last to the first: the scraper goes before the meter it talks to,
// and both go before the log file and the directory that holds the link.
class ScraperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meter_sim::Options options;
    options.link = dir_ / "ttyUSB0";
    options.values = kValues;
    // The meter has to be running before New is called, because New opens the line at once and
    // fails if the path does not exist.
    auto started = meter_sim::Meter::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    meter_ = std::move(*started);
    auto made = New(options.link, consolelog::Logger(out_.Fd()));
    ASSERT_TRUE(made) << made.error().Text();
    scraper_.emplace(std::move(*made));
  }

  TempDir dir_;
  MemoryFile out_;
  std::unique_ptr<meter_sim::Meter> meter_;
  std::optional<Scraper> scraper_;
};

TEST_F(ScraperTest, ReadsTheWholeRecordAsTheMeterHasIt) {
  ExpectSameBits(Fields(scraper_->GetMeasurments()), kValues);
  // A cycle without errors logs nothing.
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(ScraperTest, AsksForTheSixteenStartAddressesInOrder) {
  scraper_->GetMeasurments();
  const auto requests = meter_->Requests();
  ASSERT_EQ(requests.size(), 16U);
  EXPECT_EQ(requests[0].bytes,
            (std::vector<std::uint8_t>{0x7E, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2B, 0xC4}));
  // Each reading takes two registers, so the start addresses go up by two as far as 29; the
  // frequency stands apart at 39.
  const std::uint16_t addresses[16] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 39};
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(requests[i].address, addresses[i]) << i;
    EXPECT_EQ(requests[i].slave, 126);
    EXPECT_EQ(requests[i].function, 0x04);
    EXPECT_EQ(requests[i].quantity, 2);
  }
}

TEST_F(ScraperTest, OneFailedReadingLeavesTheOtherFifteen) {
  struct Case {
    std::size_t reading;
    Behaviour behaviour;
    std::string cause;
  };
  const Case cases[] = {
      {0, {Mode::Exception, 2}, "modbus: exception '2' (illegal data address)"},
      {7, {Mode::Exception, 2}, "modbus: exception '2' (illegal data address)"},
      {5, {Mode::OtherSlave}, "modbus: response slave id '1' does not match request '126'"},
      {15, {Mode::BadCount}, "modbus: response data size '4' does not match count '2'"},
  };
  for (const auto& c : cases) {
    MemoryFile out;
    // A fresh log for each case keeps the count of one line exact.
    scraper_->logger = consolelog::Logger(out.Fd());
    // Each request uses up one queued behaviour, so the prompt ones in front steer the fault to
    // the chosen reading. For reading 7, seven prompt answers go first and the eighth request gets
    // the exception.
    for (std::size_t i = 0; i < c.reading; ++i) meter_->QueueBehaviour({Mode::Prompt});
    meter_->QueueBehaviour(c.behaviour);
    auto want = kValues;
    want[c.reading] = 0;
    // The readings after the failed one must be right too, which shows that the fault leaves
    // nothing behind to upset the next exchange.
    ExpectSameBits(Fields(scraper_->GetMeasurments()), want);
    const auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 1U) << out.Text();
    const std::string error = kContexts[c.reading] + c.cause;
    EXPECT_EQ(lines[0], ErrorLine(lines[0], error));
  }
}

// A meter slower than the fixed wait, whose answer once comes after the timeout: as an answer
// names no register, it would pass every check in the wrong field. The link waits it out, so
// only its own reading fails, once the meter's turnaround is known from a poll of answers.
TEST_F(ScraperTest, AnswerAfterTheTimeoutSpoilsOnlyItsOwnReading) {
  meter_->SetReplyDelay(20ms);
  ExpectSameBits(Fields(scraper_->GetMeasurments()), kValues);
  meter_->QueueBehaviour({Mode::Late});
  auto want = kValues;
  want[0] = 0;
  ExpectSameBits(Fields(scraper_->GetMeasurments()), want);
  const auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 1U) << out_.Text();
  EXPECT_EQ(lines[0], ErrorLine(lines[0], "reading Voltage A-N: serial: timeout"));
  for (int cycle = 0; cycle < 2; ++cycle) {
    std::this_thread::sleep_for(200ms);  // the rest of the poll period
    ExpectSameBits(Fields(scraper_->GetMeasurments()), kValues);
  }
  EXPECT_EQ(out_.Lines().size(), 1U) << out_.Text();
}

// Six answers in a row 1.2 s late, then prompt ones. With the wait each late reading is a
// timeout and a 0; without it every late answer is taken for the next reading's.
TEST_F(ScraperTest, AnswersLaterThanTheTimeoutNeverLandInAnotherField) {
  struct Case {
    bool wait;
    bool shifted;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    MemoryFile out;
    Scraper scraper{std::make_unique<modbuslink::Link>(modbuslink::Settings{
                        .Address = dir_ / "ttyUSB0", .WaitOutLateAnswers = c.wait}),
                    consolelog::Logger(out.Fd())};
    ASSERT_TRUE(scraper.modbus->Connect());
    ExpectSameBits(Fields(scraper.GetMeasurments()), kValues);  // the meter's turnaround learnt
    meter_->QueueBehaviour({Mode::Prompt, 2, 1200ms}, 6);
    const auto first = Fields(scraper.GetMeasurments());
    if (c.shifted) {
      // Voltage A-N's value as Voltage B-N: what the wait is there to prevent.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(first[1]), std::bit_cast<std::uint32_t>(kValues[0]));
      std::this_thread::sleep_for(1500ms);  // the last late answer is out before the next case
      continue;
    }
    auto want = kValues;
    std::fill(want.begin(), want.begin() + 6, 0.0F);
    ExpectSameBits(first, want);
    const auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 6U) << out.Text();
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(lines[i], ErrorLine(lines[i], std::string(kContexts[i]) + "serial: timeout"));
    }
    ExpectSameBits(Fields(scraper.GetMeasurments()), kValues);
    EXPECT_EQ(out.Lines().size(), 6U) << out.Text();
  }
}

TEST_F(ScraperTest, SilentMeterGivesSixteenTimeoutsAndZeros) {
  meter_->SetBehaviour({Mode::Silent});
  const auto start = Clock::now();
  const auto m = scraper_->GetMeasurments();
  const auto took = Clock::now() - start;
  ExpectSameBits(Fields(m), meter_sim::Values{});
  const auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 16U);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(lines[i], ErrorLine(lines[i], std::string(kContexts[i]) + "serial: timeout"));
  }
  // Each timeout also waits a second for a late answer, until a poll's readings have heard
  // nothing: only then is the meter taken for silent, and its later timeouts go without.
  EXPECT_GE(took, 32s + 16 * 15ms);
  EXPECT_LT(took, 40s);
}

TEST_F(ScraperTest, ResumesByItselfAfterTheAdapterComesBack) {
  // A good cycle first makes sure the line is open and working when the adapter goes.
  ExpectSameBits(Fields(scraper_->GetMeasurments()), kValues);
  meter_->Unplug();
  MemoryFile err;
  const auto start = Clock::now();
  {
    // The diagnostic goes to standard error and not to the logger. The redirect covers only this
    // block, so standard error is back in place before the checks.
    StderrRedirect redirect(err);
    ExpectSameBits(Fields(scraper_->GetMeasurments()), meter_sim::Values{});
  }
  EXPECT_LT(Clock::now() - start, 1s);  // no reading waits for a timeout
  const auto lines = out_.Lines();
  ASSERT_EQ(lines.size(), 16U);
  // The first reading still uses the open line and gets the device's error. The others fail
  // because the path is gone when they try to open it again.
  EXPECT_EQ(lines[0], ErrorLine(lines[0], "reading Voltage A-N: input/output error"));
  for (std::size_t i = 1; i < 16; ++i) {
    EXPECT_EQ(lines[i],
              ErrorLine(lines[i], std::string(kContexts[i]) + "no such file or directory"));
  }
  // regex_match has to cover the whole text, so this also demands that the diagnostic appears once
  // and not once per reading.
  EXPECT_TRUE(std::regex_match(
      err.Text(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                             R"(serial: could not restore setting: input/output error\n)")))
      << err.Text();

  ASSERT_TRUE(meter_->Replug());
  // Nothing reconnects by hand: the next cycle opens the line by itself.
  ExpectSameBits(Fields(scraper_->GetMeasurments()), kValues);
  EXPECT_EQ(out_.Lines().size(), 16U);  // nothing new
}

TEST(New, FailsWhenTheLineCannotBeOpened) {
  TempDir dir;
  std::ofstream(dir / "plain") << "not a terminal";
  struct Case {
    std::string path;
    std::string error;
    std::string diagnostic;
  };
  // The absent path fails on opening, before any setting is touched, so there is no diagnostic.
  // The plain file does open, but it is not a terminal, so both getting and setting the line
  // settings fail.
  const Case cases[] = {
      {dir / "absent", "connecting modbus client: no such file or directory", ""},
      {dir / "plain",
       "connecting modbus client: serial: could not set setting: inappropriate ioctl for device",
       "serial: could not get setting: inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    MemoryFile err;
    // Starts out as an error only so that it can be declared outside the block and still be there
    // after the redirect has ended.
    errors::Result<Scraper> made = std::unexpected(errors::Error());
    {
      StderrRedirect redirect(err);
      made = New(c.path, consolelog::Logger(STDOUT_FILENO));
    }
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().Text(), c.error);
    // An empty pattern matches only empty output, so the absent path must print nothing. The
    // diagnostic goes into the pattern as it is, so it must not contain characters special to
    // regular expressions.
    const std::string want =
        c.diagnostic.empty() ? "" : R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + c.diagnostic + "\n";
    EXPECT_TRUE(std::regex_match(err.Text(), std::regex(want))) << err.Text();
  }
}

TEST(Float32fromBytes, TakesTheBitsBigEndian) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits;
  };
  // Results are compared as bits because a NaN is not equal even to itself. In the first case 0x43
  // is the top byte, giving 0x435C8000, which is 220.5. The last case has a fifth byte, which must
  // be ignored.
  const Case cases[] = {
      {{0x43, 0x5C, 0x80, 0x00}, std::bit_cast<std::uint32_t>(220.5F)},
      {{0x42, 0x48, 0x00, 0x00}, std::bit_cast<std::uint32_t>(50.0F)},
      {{0xC2, 0xC8, 0x00, 0x00}, std::bit_cast<std::uint32_t>(-100.0F)},
      {{0x7F, 0xC0, 0x00, 0x00}, 0x7FC00000U},  // NaN, unchanged
      {{0x7F, 0xA0, 0x00, 0x01}, 0x7FA00001U},  // a signalling NaN keeps its payload
      {{0xFF, 0x80, 0x00, 0x00}, 0xFF800000U},  // minus infinity
      {{0x43, 0x5C, 0x80, 0x00, 0xFF}, std::bit_cast<std::uint32_t>(220.5F)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(Float32fromBytes(c.bytes)), c.bits);
  }
  EXPECT_TRUE(std::isnan(Float32fromBytes(std::vector<std::uint8_t>{0x7F, 0xC0, 0x00, 0x00})));
}

}  // namespace
}  // namespace scraper
