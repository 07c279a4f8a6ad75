// The commissioning check against the simulated meter on a pseudo-terminal.
#include "commission/commission.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "meter_sim/meter_sim.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace commission {
namespace {

using namespace std::chrono_literals;
using meter_sim::Behaviour;
using meter_sim::Mode;
using support::TempDir;

// A newline at the very end of the text adds no empty element, since getline treats it as a
// terminator: "a\nb\n" gives two lines. The line counts in the tests below rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

double MillisecondsIn(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(([0-9]+\.[0-9]) ms)"))) return -1;
  return std::stod(m[1]);
}

// One value per reading, in the order of the register map. 230.2F is not exact in binary, so it
// shows whether digits of the rounding error get printed; the negative, zero, 0.001 and NaN
// entries cover the other forms.
const meter_sim::Values kValues{
    230.2F,  231.0F, 229.5F,  400.5F,  401.0F,
    399.25F, 5.5F,   -1.5F,   0.0F,    1265.5F,
    1100.0F, 12.75F, 1150.0F, 1.0e-3F, std::numeric_limits<float>::quiet_NaN(),
    50.0F};
const char* const kPrinted[16] = {
    "Voltage A-N: 230.2 V",
    "Voltage B-N: 231 V",
    "Voltage C-N: 229.5 V",
    "Voltage A-B: 400.5 V",
    "Voltage B-C: 401 V",
    "Voltage C-A: 399.25 V",
    "Current A: 5.5 A",
    "Current B: -1.5 A",
    "Current C: 0 A",
    "Apparent Power A: 1265.5 VA",
    "Apparent Power B: 1100 VA",
    "Apparent Power C: 12.75 VA",
    "Active Power A: 1150 W",
    "Active Power B: 0.001 W",
    "Active Power C: nan W",
    "Frequency: 50 Hz",
};

struct Checked {
  int status;
  std::vector<std::string> out;
  std::string err;
};

// Device link and sysfs tree both lie under one temporary directory, so a run depends on neither
// the host's adapters nor its /sys. A fatal failure in SetUp keeps the test body from running, so
// the tests may use meter_ without a null check.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meter_sim::Options options;
    options.link = dir_ / "ttyUSB0";
    options.values = kValues;
    auto started = meter_sim::Meter::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    meter_ = std::move(*started);
  }

  // The adapter's sysfs entry, under the name of the tty the device link leads to.
  void SetLatencyTimer(const std::string& value) {
    const auto tty = std::filesystem::path(meter_->DevicePath()).filename();
    const auto entry = dir_.Path() / "sys/bus/usb-serial/devices" / tty;
    std::filesystem::create_directories(entry);
    // The temporary stream is closed at the end of this statement, so the value is in the file
    // before Check reads it.
    std::ofstream(entry / "latency_timer") << value;
  }

  Checked Check() {
    std::ostringstream out, err;
    // The namespace must be spelled out, because the member function of the same name hides the
    // free one.
    const int status = commission::Check({dir_ / "ttyUSB0", dir_ / "sys"}, out, err);
    return {status, Lines(out.str()), err.str()};
  }

  // Declared before meter_, and so destroyed after it: the directory holding the meter's link
  // outlasts the meter.
  TempDir dir_;
  std::unique_ptr<meter_sim::Meter> meter_;
};

TEST_F(CheckTest, PromptMeterPrintsEachValueWithItsUnitAndTurnaround) {
  SetLatencyTimer("16\n");
  meter_->SetReplyDelay(30ms);  // a meter slower than the link's fixed wait
  const Checked run = Check();
  EXPECT_EQ(run.status, kAllAnswered);
  EXPECT_EQ(run.err, "");
  // 19 lines are the heading, the latency timer, 16 readings and the summary. Reading i is
  // therefore at index 2 + i and the summary at 18.
  ASSERT_EQ(run.out.size(), 19U);
  EXPECT_EQ(run.out[0], (dir_ / "ttyUSB0") + ": 19200 bit/s 8N2, slave 126, timeout 1 s");
  EXPECT_TRUE(run.out[1].starts_with("USB latency timer: 16 ms (")) << run.out[1];
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string& line = run.out[2 + i];
    // The " (" pins the end of the unit; without it an expected "V" would also accept "VA".
    EXPECT_TRUE(line.starts_with(std::string(kPrinted[i]) + " (")) << line;
    // A turnaround includes the meter's 30 ms delay and stays below the 1 s timeout.
    EXPECT_GE(MillisecondsIn(line), 30.0) << line;
    EXPECT_LT(MillisecondsIn(line), 1000.0) << line;
  }
  EXPECT_TRUE(std::regex_match(
      run.out[18], std::regex(R"(16 of 16 readings answered, in [0-9.]+ ms to [0-9.]+ ms)")))
      << run.out[18];
  // The exporter's own requests: one per value, at the map's addresses.
  const auto requests = meter_->Requests();
  ASSERT_EQ(requests.size(), 16U);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(requests[i].address, scraper::kRegisterMap[i].address);
  }
}

// One bad reading must not end the run: the readings after it are still made, and only the status
// and the summary tell of the failure.
TEST_F(CheckTest, NamesTheReadingThatFailedAndWhy) {
  struct Case {
    std::size_t reading;
    Behaviour behaviour;
    std::string line;
  };
  // The expected lines are regular expressions because the time varies, hence the escaped
  // parentheses. Reading 15 is the last one, so a failure with nothing after it is covered too.
  const Case cases[] = {
      {7,
       {Mode::Exception, 2},
       "Current B: failed after [0-9.]+ ms: "
       "reading Current B: modbus: exception '2' \\(illegal data address\\)"},
      {15,
       {Mode::OtherSlave},
       "Frequency: failed after [0-9.]+ ms: "
       "reading Freaquency: modbus: response slave id '1' does not match request '126'"},
  };
  for (const Case& c : cases) {
    // Each request takes one queued behaviour. For reading 7, seven prompt replies serve readings
    // 0 to 6 and the eighth request meets the fault; with the queue used up, the meter answers
    // normally again.
    for (std::size_t i = 0; i < c.reading; ++i) meter_->QueueBehaviour({Mode::Prompt});
    meter_->QueueBehaviour(c.behaviour);
    const Checked run = Check();
    EXPECT_EQ(run.status, kSomeFailed);
    ASSERT_EQ(run.out.size(), 19U);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == c.reading) {
        EXPECT_TRUE(std::regex_match(run.out[2 + i], std::regex(c.line))) << run.out[2 + i];
      } else {
        EXPECT_TRUE(run.out[2 + i].starts_with(kPrinted[i])) << run.out[2 + i];
      }
    }
    EXPECT_TRUE(run.out[18].starts_with("15 of 16 readings answered, in ")) << run.out[18];
    // With "; failed: " directly before the name and the line ending after it, no second reading
    // can be listed.
    EXPECT_TRUE(
        run.out[18].ends_with("; failed: " + std::string(scraper::kRegisterMap[c.reading].name)))
        << run.out[18];
  }
}

// SetBehaviour holds for every request, unlike a queued behaviour. Each of the 16 readings waits
// out its 1 s timeout, so this test takes at least 16 s.
TEST_F(CheckTest, SilentMeterFailsEveryReadingWithTheTimeout) {
  meter_->SetBehaviour({Mode::Silent});
  const Checked run = Check();
  EXPECT_EQ(run.status, kSomeFailed);
  ASSERT_EQ(run.out.size(), 19U);
  // No latency entry was written for this test. The message names the tty itself, not the link
  // given to Check.
  EXPECT_EQ(run.out[1], "USB latency timer: not shown by sysfs for " + meter_->DevicePath());
  for (std::size_t i = 0; i < 16; ++i) {
    const std::string& line = run.out[2 + i];
    const std::string context = scraper::kRegisterMap[i].context;
    // The last two characters of the map's context give way to the text of the error.
    EXPECT_TRUE(line.ends_with(": " + context.substr(0, context.size() - 2) + "serial: timeout"))
        << line;
    EXPECT_GE(MillisecondsIn(line), 1000.0) << line;
  }
  // With no reading answered there is no fastest or slowest time, so the summary leaves out the
  // "in ... ms to ... ms" part.
  EXPECT_TRUE(run.out[18].starts_with("0 of 16 readings answered; failed: Voltage A-N, "))
      << run.out[18];
  EXPECT_TRUE(run.out[18].ends_with(", Active Power C, Frequency")) << run.out[18];
}

TEST(Check, DeviceThatCannotBeOpened) {
  TempDir dir;
  std::ostringstream out, err;
  const std::string absent = dir / "ttyUSB9";
  // The vector holds bare pointers, so absent has to live until Main returns.
  const std::vector<const char*> args{absent.c_str()};
  EXPECT_EQ(Main(args, out, err), kNotOpened);
  EXPECT_EQ(err.str(),
            "powermeter_exporter-check: connecting modbus client: no such file or directory\n");
  const auto lines = Lines(out.str());
  // The settings are printed even though the open fails, but no reading or summary follows.
  ASSERT_EQ(lines.size(), 2U) << out.str();
  EXPECT_EQ(lines[0], absent + ": 19200 bit/s 8N2, slave 126, timeout 1 s");
}

TEST(Check, CommandLine) {
  struct Case {
    std::vector<const char*> args;
    int status;
    bool usageOnOut;
  };
  // The arguments come without the program's name. Asked-for help goes to out with the success
  // status; a second device, an unknown option or an empty name puts the same usage on err with
  // kNotOpened.
  const Case cases[] = {
      {{"--help"}, kAllAnswered, true},
      {{"-h"}, kAllAnswered, true},
      {{"/dev/ttyUSB0", "/dev/ttyUSB1"}, kNotOpened, false},
      {{"--device=/dev/ttyUSB0"}, kNotOpened, false},
      {{""}, kNotOpened, false},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(Main(c.args, out, err), c.status) << c.args[0];
    const std::string usage = (c.usageOnOut ? out : err).str();
    EXPECT_TRUE(usage.starts_with("usage: powermeter_exporter-check [DEVICE]\n")) << c.args[0];
    EXPECT_EQ((c.usageOnOut ? err : out).str(), "") << c.args[0];
  }
}

TEST(LatencyTimer, ReadsTheAdaptersEntryWhereThereIsOne) {
  TempDir dir;
  const auto devices = dir.Path() / "sys/bus/usb-serial/devices";
  std::filesystem::create_directories(devices / "ttyUSB0");
  std::filesystem::create_directories(devices / "ttyUSB1");
  std::filesystem::create_directories(dir.Path() / "dev/serial/by-id");
  std::ofstream(dir / "ttyUSB0");
  // udev's stable name for an adapter leads to its tty.
  std::filesystem::create_symlink(dir / "ttyUSB0", dir / "dev/serial/by-id/usb-FTDI-if00-port0");
  struct Case {
    std::string entry;  // written as ttyUSB0's latency_timer; none when empty
    std::string device;
    std::optional<int> ms;
  };
  // ttyUSB1 has a directory but no latency_timer in it, which gives nullopt just as a missing
  // directory or a non-number does. The by-id case passes only if the link is resolved before the
  // tty's name is looked up.
  const Case cases[] = {
      {"16\n", dir / "ttyUSB0", 16},
      {"1\n", dir / "dev/serial/by-id/usb-FTDI-if00-port0", 1},
      {"16\n", dir / "ttyUSB1", std::nullopt},  // no entry of its own
      {"", dir / "ttyUSB0", std::nullopt},
      {"x\n", dir / "ttyUSB0", std::nullopt},
      {"16\n", "/dev/pts/0", std::nullopt},
  };
  for (const Case& c : cases) {
    // Clears the previous case's entry; otherwise the case with an empty entry would still read
    // the old 16. Removing an absent file is no error.
    std::filesystem::remove(devices / "ttyUSB0/latency_timer");
    if (!c.entry.empty()) std::ofstream(devices / "ttyUSB0/latency_timer") << c.entry;
    EXPECT_EQ(LatencyTimer(dir.Path() / "sys", c.device), c.ms) << c.device << " " << c.entry;
  }
}

}  // namespace
}  // namespace commission
