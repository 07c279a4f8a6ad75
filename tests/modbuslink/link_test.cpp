// The link over real pseudo-terminals, against the simulated meter.
#include "modbuslink/link.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "meter_sim/meter_sim.hpp"
#include "port.hpp"
#include "serialport.hpp"
#include "support/capture.hpp"
#include "support/temp_dir.hpp"

namespace modbuslink {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using meter_sim::Behaviour;
using meter_sim::Mode;

// 220.5 as an IEEE 754 single is 0x435C8000, high byte first; the meter is given the same value in
// SetUp.
const Bytes kVoltage220_5{0x43, 0x5C, 0x80, 0x00};

using support::StderrCapture;

// "YYYY/MM/DD HH:MM:SS text" lines, nothing else.
bool DiagnosticLines(const std::string& captured, const std::string& text, int count) {
  // The text is pasted into the pattern unescaped, so characters special to a regular expression
  // would not stand for themselves.
  std::string one = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + text + "\n";
  std::string all;
  for (int i = 0; i < count; ++i) all += one;
  // The match must cover the whole capture, so a missing, extra or foreign line fails as surely as
  // a wrong text.
  return std::regex_match(captured, std::regex(all));
}

using support::TempDir;

std::string Text(const errors::Result<Bytes>& r) {
  return r ? "(success)" : r.error().Text();
}

// A meter published as a symbolic link, and a link on that path: the path vanishes with the
// meter, so an unplugged link can never reach another test's pseudo-terminal.
class LinkTest : public ::testing::Test {
 protected:
  // The link is only built here, not opened: tests that use it call Connect first. A meter that
  // fails to start ends the set-up with a fatal failure, and the test body is then skipped.
  void SetUp() override {
    meter_sim::Options options;
    options.link = dir_ / "meter";
    options.values[0] = 220.5F;
    options.pieceGap = 16ms;  // as a USB adapter's latency timer hands them on
    auto started = meter_sim::Meter::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    meter_ = std::move(*started);
    link_.emplace(Settings{.Address = options.link});
  }

  // Slave 126, two registers from address 1: the four bytes of one float.
  errors::Result<Bytes> ReadVoltage() { return link_->ReadInputRegisters(126, 1, 2); }

  // Members are destroyed in reverse order: the link goes first, then the meter, and last the
  // directory that holds the meter's symbolic link.
  TempDir dir_;
  std::unique_ptr<meter_sim::Meter> meter_;
  std::optional<Link> link_;
};

TEST_F(LinkTest, SendsTheRequestOfTheFirstReadingAndReturnsItsRegisters) {
  ASSERT_TRUE(link_->Connect());
  EXPECT_EQ(ReadVoltage().value_or(Bytes{}), kVoltage220_5);
  const auto requests = meter_->Requests();
  ASSERT_EQ(requests.size(), 1U);
  // Slave 0x7E (126), function 4, address 1, quantity 2, each of the last two high byte first,
  // then the CRC low byte first.
  EXPECT_EQ(requests[0].bytes, (Bytes{0x7E, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2B, 0xC4}));
}

TEST_F(LinkTest, SetsTheWholeTerminalRecord) {
  ASSERT_TRUE(link_->Connect());
  // Terminal settings belong to the device and not to a descriptor, so a second opening sees what
  // the link has set. O_NOCTTY keeps the terminal from becoming the controlling one of the test
  // process.
  const meter_sim::Fd probe(::open(meter_->DevicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  termios t{};
  ASSERT_EQ(::tcgetattr(probe.Get(), &t), 0);
  EXPECT_EQ(t.c_iflag, 0U);
  EXPECT_EQ(t.c_oflag, 0U);
  EXPECT_EQ(t.c_lflag, 0U);
  // Compared as a whole, so any extra flag fails too: 8 data bits, two stop bits, and no PARENB,
  // hence no parity.
  EXPECT_EQ(t.c_cflag, tcflag_t{B19200 | CS8 | CSTOPB | CREAD | CLOCAL});
  EXPECT_EQ(t.c_line, 0);
  for (const cc_t c : t.c_cc) EXPECT_EQ(c, 0);
  EXPECT_EQ(cfgetispeed(&t), speed_t{B19200});
  EXPECT_EQ(cfgetospeed(&t), speed_t{B19200});
}

TEST_F(LinkTest, EachMisbehaviourGivesItsErrorAndTheNextTransactionIsClean) {
  ASSERT_TRUE(link_->Connect());
  struct Case {
    Behaviour behaviour;
    std::string error;  // "(success)" when the answer is good
  };
  const Case cases[] = {
      {{Mode::Prompt}, "(success)"},
      {{Mode::Pieces}, "(success)"},
      {{Mode::Exception, 2}, "modbus: exception '2' (illegal data address)"},
      {{Mode::Exception, 11}, "modbus: exception '11' (gateway target device failed to respond)"},
      {{Mode::Exception, 12}, "modbus: exception '12' (unknown)"},
      {{Mode::OtherSlave}, "modbus: response slave id '1' does not match request '126'"},
      {{Mode::OtherFunction}, "modbus: unknown function code  3"},
      {{Mode::BadCrc}, "modbus: response crc 'ea3e' does not match expected '15c1'"},
      {{Mode::BadCount}, "modbus: response data size '4' does not match count '2'"},
      {{Mode::WrongQuantity},
       "modbus: response data size '6' does not match quantity to bytes '4'"},
      {{Mode::Garbage}, "modbus: unknown function code  ff"},
  };
  for (const auto& c : cases) {
    // The queued behaviour serves one request. The second reading shows that no leftover of the
    // bad answer is taken for the next one.
    meter_->QueueBehaviour(c.behaviour);
    EXPECT_EQ(Text(ReadVoltage()), c.error) << meter_sim::Name(c.behaviour);
    EXPECT_EQ(Text(ReadVoltage()), "(success)") << "after " << meter_sim::Name(c.behaviour);
  }
}

TEST_F(LinkTest, KeepsTheWholeFixedWaitWhenTheAnswerIsAlreadyIn) {
  ASSERT_TRUE(link_->Connect());
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    ASSERT_TRUE(ReadVoltage());
    // 15099 us is what ResponseDelay gives for 19200 baud with 8 bytes out and 9 back. Only a
    // lower bound is checked, as the scheduler may add to any wait.
    EXPECT_GE(Clock::now() - start, 15099us);
  }
}

// The first reading after unplugging still has the old port open and fails in its transaction. The
// link then lets go of the port, so the next readings fail at opening the path, which has
// vanished, until Replug brings it back.
TEST_F(LinkTest, UnpluggedDeviceFailsOneWriteThenEveryOpenUntilItIsBack) {
  ASSERT_TRUE(link_->Connect());
  ASSERT_TRUE(ReadVoltage());
  meter_->Unplug();
  {
    StderrCapture err;
    EXPECT_EQ(Text(ReadVoltage()), "input/output error");
    EXPECT_TRUE(
        DiagnosticLines(err.Text(), "serial: could not restore setting: input/output error", 1))
        << err.Text();
  }
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(Text(ReadVoltage()), "no such file or directory");
    EXPECT_LT(Clock::now() - start, 200ms);
  }
  ASSERT_TRUE(meter_->Replug());
  meter_->ClearRequests();
  EXPECT_EQ(ReadVoltage().value_or(Bytes{}), kVoltage220_5);
  EXPECT_EQ(meter_->Requests().size(), 1U);
}

TEST_F(LinkTest, DeviceGoneDuringTheAnswerEndsTheTransactionAtOnce) {
  ASSERT_TRUE(link_->Connect());
  meter_->QueueBehaviour({Mode::Vanish});
  const auto start = Clock::now();
  EXPECT_EQ(Text(ReadVoltage()), "serial: device has gone away");
  EXPECT_LT(Clock::now() - start, 500ms);
  StderrCapture err;  // the failed restore after the write below
  // The loss was noticed while reading, yet this transaction still goes to the old port and fails
  // at the write; only the next one tries to open the path.
  EXPECT_EQ(Text(ReadVoltage()), "input/output error");
  EXPECT_EQ(Text(ReadVoltage()), "no such file or directory");
  ASSERT_TRUE(meter_->Replug());
  EXPECT_EQ(Text(ReadVoltage()), "(success)");
}

TEST_F(LinkTest, PathThatIsNoTerminalCannotTakeTheSettings) {
  const std::string file = dir_ / "plain";
  std::ofstream(file) << "not a terminal";
  // An ordinary file opens without trouble, so the failure comes from the terminal calls: failing
  // to read the settings is only reported on stderr, while failing to set them makes Connect fail.
  Link plain(Settings{.Address = file});
  StderrCapture err;
  const auto connected = plain.Connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Text(),
            "serial: could not set setting: inappropriate ioctl for device");
  EXPECT_TRUE(DiagnosticLines(err.Text(),
                              "serial: could not get setting: inappropriate ioctl for device", 1))
      << err.Text();
  // The link stayed closed, so the next transaction tries the opening again.
  EXPECT_EQ(Text(plain.ReadInputRegisters(126, 1, 2)),
            "serial: could not set setting: inappropriate ioctl for device");
  EXPECT_TRUE(DiagnosticLines(err.Text(),
                              "serial: could not get setting: inappropriate ioctl for device", 2));
}

TEST_F(LinkTest, MissingPathFailsWithTheSystemsText) {
  Link missing(Settings{.Address = dir_ / "absent"});
  StderrCapture err;
  const auto connected = missing.Connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Text(), "no such file or directory");
  // Opening fails before any settings are touched, so no diagnostic is written.
  EXPECT_EQ(err.Text(), "");
}

TEST_F(LinkTest, RejectedArgumentsSendNothing) {
  ASSERT_TRUE(link_->Connect());
  EXPECT_EQ(Text(link_->ReadInputRegisters(0, 1, 2)),
            "modbus: slaveID '0' must be between '1' and '247'");
  EXPECT_EQ(Text(link_->ReadInputRegisters(126, 1, 126)),
            "modbus: quantity '126' must be between '1' and '125'");
  ASSERT_TRUE(ReadVoltage());
  EXPECT_EQ(meter_->Requests().size(), 1U);
}

TEST_F(LinkTest, ServesOneTransactionAtATime) {
  ASSERT_TRUE(link_->Connect());
  std::atomic<int> good{0};
  auto worker = [&] {
    for (int i = 0; i < 4; ++i) good += ReadVoltage() ? 1 : 0;
  };
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  // Two transactions on the line at once would read each other's answers.
  EXPECT_EQ(good, 8);
  EXPECT_EQ(meter_->Requests().size(), 8U);
}

// Signals keep arriving at the thread that runs the transactions; no wait may end early or
// report them, and no write may be taken for failed: a terminal write fails with EINTR when a
// signal is pending before it has sent anything.
TEST_F(LinkTest, SignalsInterruptNoWait) {
  struct sigaction action{};
  // The handler does nothing; it is there so that a signal breaks into a system call instead of
  // ending the process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction saved{};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);  // no SA_RESTART
  ASSERT_TRUE(link_->Connect());
  const pthread_t self = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread pelter([&] {
    while (!done) {
      ::pthread_kill(self, SIGUSR1);
      std::this_thread::sleep_for(20us);
    }
  });
  auto start = Clock::now();
  SystemClock().SleepUntil(start + 20ms);
  EXPECT_GE(Clock::now() - start, 20ms);
  auto port = OpenSerialPort(Settings{.Address = meter_->DevicePath()});
  ASSERT_TRUE(port) << port.error().Text();
  start = Clock::now();
  // An error becomes true here and fails the check, so only a real expiry without data passes.
  EXPECT_EQ((*port)->WaitReadableUntil(start + 30ms).value_or(true), false);
  EXPECT_GE(Clock::now() - start, 30ms);
  port->reset();
  // Signals far denser than transactions: many writes find one pending.
  meter_->QueueBehaviour({Mode::Pieces});
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Text(ReadVoltage()), "(success)") << "transaction " << i;
  done = true;
  // The sender must be finished before the old handler returns: SIGUSR1 under its default action
  // would end the process.
  pelter.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
}

}  // namespace
}  // namespace modbuslink
