// The simulated meter itself: its register map and answers, its link handling, the command
// and its control channel, and a third-party Modbus master (mbpoll) reading it.
#include "meter_sim/meter_sim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "modbuslink/link.hpp"
#include "protocol.hpp"
#include "support/target_command.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; Command passes it on so that the child gets the
// test's environment.
extern char** environ;

namespace meter_sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using support::TempDir;

// Reads the first line only, without its line feed; a file that can't be opened gives an empty
// string.
std::string Contents(const std::string& path) {
  std::string line;
  std::ifstream in(path);
  std::getline(in, line);
  return line;
}

Request Read(std::uint8_t slave, std::uint8_t function, std::uint16_t address,
             std::uint16_t quantity) {
  return {{}, {}, slave, function, address, quantity};
}

// Cuts an answer down to its register data: slave, function and byte count go from the front, two
// CRC bytes from the back. Anything shorter than those five bytes gives nothing, which keeps the
// range from running backwards.
Bytes Words(const Bytes& answer) {
  return answer.size() < 5 ? Bytes{} : Bytes(answer.begin() + 3, answer.end() - 2);
}

// Reads the link without following it, so a dangling one still yields its target. A missing path
// or one that isn't a link gives nothing.
std::optional<std::string> LinkTarget(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

TEST(CorrectAnswer, FollowsTheRegisterMap) {
  Values values{};
  // Every value differs, from 1.5 to 24.0, so swapped readings can't pass. These multiples are
  // exact as floats, which allows comparing for equality.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1) * 1.5F;
  // All fifteen values from address 1 in one go, as a master reading a block does.
  const auto block = CorrectAnswer(kSlave, values, Read(kSlave, 4, 1, 30));
  // Thirty registers make 60 data bytes; three bytes in front and two of CRC bring the frame to
  // 65.
  ASSERT_EQ(block.size(), 65U);
  EXPECT_EQ(block[2], 60);
  const Bytes data = Words(block);
  for (std::size_t i = 0; i < 15; ++i) {
    // The high word comes first and each word high byte first, so four bytes in order form the
    // float's bit pattern.
    const std::uint32_t bits = (std::uint32_t{data[4 * i]} << 24) |
                               (std::uint32_t{data[4 * i + 1]} << 16) |
                               (std::uint32_t{data[4 * i + 2]} << 8) | data[4 * i + 3];
    EXPECT_EQ(std::bit_cast<float>(bits), values[i]) << i;
  }
  EXPECT_EQ(Words(CorrectAnswer(kSlave, values, Read(kSlave, 4, 39, 2))),
            (Bytes{0x41, 0xC0, 0x00, 0x00}));  // 24.0, the sixteenth value
  // Address 31 lies in the gap between ActivePowerC at 29 and Frequency at 39; it reads as zeros,
  // not as an exception.
  EXPECT_EQ(Words(CorrectAnswer(kSlave, values, Read(kSlave, 4, 31, 2))), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(CorrectAnswer(kSlave, values, Read(kSlave, 4, 1, 2)),
            (Bytes{0x7E, 0x04, 0x04, 0x3F, 0xC0, 0x00, 0x00, 0x79, 0x6B}));
}

TEST(CorrectAnswer, RefusesWhatAMeterRefuses) {
  const Values values = DefaultValues();
  struct Case {
    Request request;
    Bytes answer;
  };
  // An empty answer means silence. A refusal carries the function with its top bit set, then the
  // code: 01 for a function other than 4, 03 for a quantity of 0 or 126, 02 where two registers
  // from 65535 run past the last address.
  const Case cases[] = {
      {Read(1, 4, 1, 2), {}},  // another slave's frame
      {Read(kSlave, 3, 1, 2), {0x7E, 0x83, 0x01, 0xB1, 0x28}},
      {Read(kSlave, 4, 1, 0), {0x7E, 0x84, 0x03, 0x32, 0xD9}},
      {Read(kSlave, 4, 1, 126), {0x7E, 0x84, 0x03, 0x32, 0xD9}},
      {Read(kSlave, 4, 65535, 2), {0x7E, 0x84, 0x02, 0xF3, 0x19}},
  };
  for (const auto& c : cases) {
    // Without int{} the function would print as a character.
    EXPECT_EQ(CorrectAnswer(kSlave, values, c.request), c.answer)
        << int{c.request.function} << "/" << c.request.address << "/" << c.request.quantity;
  }
}

TEST(ParseBehaviour, ReadsEveryModeAndNothingElse) {
  // These texts are already in the form Name gives back, so the loop checks a round trip. A bare
  // "exception" is tested apart, since its default code 2 would be written out.
  for (const char* text :
       {"prompt", "silent", "exception 2", "exception 255", "other-slave", "other-function",
        "bad-crc", "bad-count", "wrong-quantity", "late", "pieces", "garbage", "vanish", "echo",
        "drop-late 1", "drop-late 3 +1200", "chatter"}) {
    const auto b = ParseBehaviour(text);
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(Name(*b), text);
  }
  EXPECT_EQ(ParseBehaviour("exception"), (Behaviour{Mode::Exception, 2}));
  EXPECT_EQ(ParseBehaviour("prompt +1200"), (Behaviour{Mode::Prompt, 2, 1200ms}));
  EXPECT_EQ(ParseBehaviour("exception 4 +5"), (Behaviour{Mode::Exception, 4, 5ms}));
  EXPECT_EQ(Name({Mode::Pieces, 2, 300ms}), "pieces +300");
  // An exception code must fit one byte, so 256 fails where 255 passed. A delay needs a mode in
  // front of it, and a mode without a parameter refuses one.
  for (const char* text :
       {"", "bogus", "exception 256", "exception x", "exception -1", "late 3", "prompt +",
        "prompt +x", "prompt +-1", "prompt +60001", "+5", "drop-late 0", "echo 2"}) {
    EXPECT_FALSE(ParseBehaviour(text)) << text;
  }
}

// A raw master on the meter's line: sends frames and notes when answer bytes arrive.
class RawLine {
 public:
  // Raw mode turns off echo, line buffering and byte translation, which would alter or hold back
  // binary frames. O_NOCTTY keeps the line from becoming the test's controlling terminal.
  explicit RawLine(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios t{};
    ::tcgetattr(fd_.Get(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_.Get(), TCSANOW, &t);
  }
  // The quantity is fixed at two registers, which makes a normal answer the 9 bytes that Answer
  // counts: 3 in front, 4 of data, 2 of CRC. The request itself is 8 bytes.
  void Ask(std::uint16_t address) {
    const auto frame = modbuslink::BuildRequest(kSlave, 0x04, address, 2);
    EXPECT_EQ(::write(fd_.Get(), frame.data(), frame.size()), 8);
  }
  // The moment the next whole 9-byte answer is in, or nothing after `timeout`.
  std::optional<std::chrono::steady_clock::time_point> Answer(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t got = 0;
    // Waits in slices of 10 ms so that the deadline is looked at often. Each read takes at most
    // what this answer still lacks, leaving the bytes of a following one for the next call.
    while (got < 9 && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buf[9];
      const ssize_t n = ::read(fd_.Get(), buf, 9 - got);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    if (got < 9) return std::nullopt;
    // This is when the bytes were read, not when they arrived: an answer that was already waiting
    // is stamped at the call.
    return std::chrono::steady_clock::now();
  }

 private:
  Fd fd_;
};

// A run of answers each given time late, every one timed from its own request: the next
// request does not hurry it, as it does a `late` answer.
TEST(Meter, DelayedAnswersKeepTheirOwnTime) {
  auto meter = Meter::Start({});
  ASSERT_TRUE(meter) << meter.error().Text();
  (*meter)->QueueBehaviour({Mode::Prompt, 2, 300ms}, 2);
  RawLine line((*meter)->DevicePath());
  const auto asked = std::chrono::steady_clock::now();
  line.Ask(1);
  std::this_thread::sleep_for(100ms);
  line.Ask(3);
  const auto first = line.Answer(2s);
  const auto second = line.Answer(2s);
  ASSERT_TRUE(first && second);
  EXPECT_GE(*first - asked, 300ms);
  // The second request left at least 100 ms after `asked`, so its own 300 ms end no sooner than
  // 400. Sent along with the first answer, it would be in at about 300.
  EXPECT_GE(*second - asked, 400ms);
  const auto third = std::chrono::steady_clock::now();
  line.Ask(5);  // the run is over
  const auto prompt = line.Answer(2s);
  ASSERT_TRUE(prompt);
  EXPECT_LT(*prompt - third, 200ms);
}

// The timing faults a link must survive, as a raw master sees them: an answer and its copy 12 ms
// later; one request unanswered, the next answered; and with address values, each register's
// own address in its answer.
TEST(Meter, EchoesDropsAndAnswersWithAddresses) {
  Options options;
  options.addressValues = true;
  auto meter = Meter::Start(options);
  ASSERT_TRUE(meter) << meter.error().Text();
  RawLine line((*meter)->DevicePath());

  (*meter)->QueueBehaviour({Mode::Echo});
  line.Ask(7);
  const auto answer = line.Answer(1s);
  const auto copy = line.Answer(1s);
  ASSERT_TRUE(answer && copy);
  // The default gap is 12 ms; the bound is lower because the first answer's time is taken on
  // reading it, which can lag behind its sending.
  EXPECT_GE(*copy - *answer, 10ms);

  (*meter)->QueueBehaviour({Mode::DropThenLate, 2, 0ms, 1}, 2);
  line.Ask(1);
  // With one request dropped for each one answered, exactly one of these two gets an answer. The
  // test leaves open which.
  const bool first = line.Answer(200ms).has_value();
  line.Ask(3);
  EXPECT_NE(first, line.Answer(200ms).has_value()) << "one of the two is answered";

  Request request;
  request.slave = kSlave;
  request.function = 0x04;
  request.address = 7;
  request.quantity = 2;
  // CorrectAnswer is called directly here, with a table in which each value is its register's
  // address, so address 7 must read 7.0.
  Values addresses{};
  for (std::size_t i = 0; i < kRegisters.size(); ++i) {
    addresses[i] = static_cast<float>(kRegisters[i].address);
  }
  const auto frame = CorrectAnswer(kSlave, addresses, request);
  ASSERT_EQ(frame.size(), 9U);
  EXPECT_EQ(std::bit_cast<float>(std::uint32_t{frame[3]} << 24U | std::uint32_t{frame[4]} << 16U |
                                 std::uint32_t{frame[5]} << 8U | frame[6]),
            7.0F);
}

TEST(MeterLink, IsPublishedMovedWithReplugAndWithdrawn) {
  TempDir dir;
  Options options;
  options.link = dir / "meter";
  {
    // The inner scope ends the meter's life before the last check, which expects destruction to
    // have withdrawn the link.
    auto meter = Meter::Start(options);
    ASSERT_TRUE(meter) << meter.error().Text();
    EXPECT_EQ(LinkTarget(options.link), (*meter)->DevicePath());
    (*meter)->Unplug();
    EXPECT_FALSE(LinkTarget(options.link));
    EXPECT_EQ((*meter)->DevicePath(), "");
    const auto back = (*meter)->Replug();
    ASSERT_TRUE(back) << back.error().Text();
    // The new terminal may have another number, so the link is compared with the path Replug
    // returned, not with the earlier one.
    EXPECT_EQ(LinkTarget(options.link), *back);
  }
  EXPECT_FALSE(LinkTarget(options.link));
}

TEST(MeterLink, NeverReplacesWhatIsNotItsOwn) {
  TempDir dir;
  // Three things stand where the link should go: a plain file, a link to an existing file, and a
  // link to a terminal number not expected to exist. Only the last may be replaced.
  std::ofstream(dir / "file") << "keep me";
  std::filesystem::create_symlink(dir / "file", dir / "live");
  std::filesystem::create_symlink("/dev/pts/4095", dir / "leftover");
  struct Case {
    std::string name;
    bool taken;
  };
  for (const auto& c : {Case{"file", false}, Case{"live", false}, Case{"leftover", true}}) {
    Options options;
    options.link = dir / c.name;
    auto meter = Meter::Start(options);
    EXPECT_EQ(meter.has_value(), c.taken) << c.name;
    if (!c.taken) {
      EXPECT_NE(meter.error().Text().find("refusing to replace " + options.link), std::string::npos)
          << meter.error().Text();
    }
  }
  EXPECT_EQ(Contents(dir / "file"), "keep me");
  EXPECT_EQ(LinkTarget(dir / "live"), dir / "file");
}

// The meter_sim command on pipes: its stdout lines and its control commands.
class Command {
 public:
  explicit Command(std::vector<std::string> args) {
    // Close-on-exec removes the original pipe ends from the child, while the dup2 copies on its
    // stdin and stdout survive. Otherwise the child would hold the write end of its own stdin and
    // never see it close.
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The program goes in first so that an emulator, if there is one, lands in front of it.
    // posix_spawn takes argv[0] as a path and doesn't search PATH.
    args.insert(args.begin(), METER_SIM_PATH);
    args = support::TargetCommand(args);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed in this process by now; with a write end of its stdout still
    // open here, Line would not see the end of the output.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Command() {
    // Once the child has been reaped its number may belong to another process, so it must not be
    // signalled again.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      Wait();
    }
    ::close(stdin_);
    ::close(stdout_);
  }

  // The next line without its line feed, or nullopt after 5 s or at the end.
  std::optional<std::string> Line() {
    // The buffer is searched before the pipe is read, since one read can bring several lines. The
    // 5 s apply to each wait for bytes, not to the whole line, and a last piece without a line
    // feed is not returned.
    for (;;) {
      if (const auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
      char buf[512];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Lines up to and including the first one starting with `prefix`.
  std::optional<std::string> LineStarting(const std::string& prefix) {
    // Lines passed over are lost to later calls.
    while (auto line = Line()) {
      if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }
  void Send(const std::string& command) {
    const std::string line = command + "\n";
    EXPECT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Takes the very next line as the reply, so nothing unread may be left over from an earlier
  // command.
  std::optional<std::string> Say(const std::string& command) {
    Send(command);
    return Line();
  }
  // Tries for about 5 s, 500 times 10 ms, and yields the exit code, or 128 plus the signal number:
  // 143 for SIGTERM. A child still running after that is killed and gives -1. Call it once per
  // child.
  int Wait() {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

// Each call makes its own Link, so it follows the path to whatever terminal stands there at that
// moment.
errors::Result<std::vector<std::uint8_t>> ReadVoltage(const std::string& path) {
  modbuslink::Link link(modbuslink::Settings{.Address = path});
  return link.ReadInputRegisters(kSlave, 1, 2);
}

TEST(MeterSimCommand, AnnouncesItselfAndObeysItsCommands) {
  TempDir dir;
  const std::string link = dir / "ttyUSB0";
  Command sim({"--link", link, "--set", "VoltageAN=220.5"});
  const auto pty = sim.Line();
  ASSERT_TRUE(pty);
  EXPECT_TRUE(std::regex_match(*pty, std::regex("pty /dev/pts/[0-9]+"))) << *pty;
  EXPECT_EQ(sim.Line(), "link " + link + " -> " + pty->substr(4));
  EXPECT_EQ(sim.LineStarting("ready"), "ready");

  // 43 5C 80 00 is 220.5 as a big-endian float, and C2 C8 00 00 further down is -100.
  EXPECT_EQ(ReadVoltage(link).value_or(Bytes{}), (Bytes{0x43, 0x5C, 0x80, 0x00}));
  EXPECT_EQ(sim.Say("set VoltageAN -100"), "ok set VoltageAN -100");
  EXPECT_EQ(ReadVoltage(link).value_or(Bytes{}), (Bytes{0xC2, 0xC8, 0x00, 0x00}));
  // `once` is used up by the next read, whereas `mode` stays, which is why prompt has to be
  // restored before the delay is timed.
  EXPECT_EQ(sim.Say("once exception 4"), "ok once exception 4");
  EXPECT_EQ(ReadVoltage(link).error().Text(), "modbus: exception '4' (server device failure)");
  EXPECT_EQ(sim.Say("mode bad-crc"), "ok mode bad-crc");
  EXPECT_TRUE(ReadVoltage(link).error().Text().starts_with("modbus: response crc"));
  EXPECT_EQ(sim.Say("mode prompt"), "ok mode prompt");
  EXPECT_EQ(sim.Say("delay 40"), "ok delay 40");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(ReadVoltage(link));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 40ms);
  EXPECT_EQ(sim.Say("delay 0"), "ok delay 0");
  EXPECT_EQ(sim.Say("delay -1"), "error usage: delay MS");
  // The standing delay is back at 0, so the 40 ms in both reads can come only from the two queued
  // behaviours.
  EXPECT_EQ(sim.Say("once 2 prompt +40"), "ok once 2 prompt +40");
  for (int i = 0; i < 2; ++i) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReadVoltage(link));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 40ms);
  }
  EXPECT_EQ(sim.Say("mode prompt +1200"), "ok mode prompt +1200");
  EXPECT_EQ(sim.Say("mode prompt"), "ok mode prompt");

  EXPECT_EQ(sim.Say("unplug"), "ok unplugged");
  EXPECT_FALSE(LinkTarget(link));
  sim.Send("replug");
  // LineStarting skips any line printed ahead of the reply, which Say would take for the reply
  // itself.
  const auto replugged = sim.LineStarting("ok replugged");
  ASSERT_TRUE(replugged && replugged->starts_with("ok replugged /dev/pts/")) << *replugged;
  // The 13 characters cut off are "ok replugged " with its space, leaving the device path.
  EXPECT_EQ(LinkTarget(link), replugged->substr(13));
  EXPECT_TRUE(ReadVoltage(link));

  EXPECT_EQ(sim.Say("set Voltage 1"), "error usage: set FIELD VALUE");
  EXPECT_EQ(sim.Say("mode loud"), "error unknown mode: loud");
  EXPECT_EQ(sim.Say("fly"), "error unknown command: fly");
  const auto status = sim.Say("status");
  // The refused commands before this must have left the mode at prompt.
  EXPECT_TRUE(status && status->starts_with("ok status mode prompt device /dev/pts/")) << *status;
  EXPECT_EQ(sim.Say("quit"), "ok quit");
  // Waiting for the exit first keeps the check of the link from racing the command's clean-up.
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_FALSE(LinkTarget(link));
}

TEST(MeterSimCommand, RefusesToReplaceAFile) {
  TempDir dir;
  const std::string path = dir / "ttyUSB0";
  std::ofstream(path) << "precious";
  Command sim({"--link", path});
  EXPECT_EQ(sim.Line(), std::nullopt);
  // Line gives nullopt for a timeout as well as for the end of output; exit code 1 tells the
  // refusal from a hang, which would give -1.
  EXPECT_EQ(sim.Wait(), 1);
  EXPECT_EQ(Contents(path), "precious");
}

TEST(MeterSimCommand, LiveReadingsMove) {
  Command sim({"--live"});
  const auto pty = sim.Line();
  ASSERT_TRUE(pty && pty->starts_with("pty "));
  ASSERT_EQ(sim.LineStarting("ready"), "ready");
  const auto first = ReadVoltage(pty->substr(4));
  std::this_thread::sleep_for(1500ms);
  const auto later = ReadVoltage(pty->substr(4));
  ASSERT_TRUE(first && later);
  auto volts = [](const Bytes& b) {
    return std::bit_cast<float>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | b[3]);
  };
  // The first reading need only lie within 5 V of 230, and the second need only differ from it, as
  // the exact course isn't fixed.
  EXPECT_NEAR(volts(*first), 230.0F, 5.0F);
  EXPECT_NE(volts(*first), volts(*later));
}

// mbpoll (libmodbus) as master: the command of the engineering notes, reading slave 126's
// input registers from address 1 as big-endian floats, and the frequency at 39.
TEST(ThirdPartyMaster, MbpollReadsTheMeter) {
  constexpr const char* kMbpoll = "/usr/bin/mbpoll";
  if (::access(kMbpoll, X_OK) != 0) GTEST_SKIP() << "mbpoll is not installed";
  auto meter = Meter::Start({});
  ASSERT_TRUE(meter) << meter.error().Text();
  const Values values = DefaultValues();
  struct Poll {
    std::string first;
    std::string count;
    std::size_t from;  // index of the first value
  };
  // Frequency at 39 stands apart from the block at 1 to 30, hence two runs. The count is in
  // floats, so 15 asks for 30 registers.
  for (const auto& p : {Poll{"1", "15", 0}, Poll{"39", "1", 15}}) {
    const std::string command =
        std::string(kMbpoll) + " -m rtu -a 126 -b 19200 -d 8 -s 2 -P none -t 3:float -B -0 -r " +
        p.first + " -c " + p.count + " -1 -o 0.5 " + (*meter)->DevicePath() + " 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    EXPECT_EQ(::pclose(out), 0) << text;
    std::size_t found = 0;
    const std::regex row(R"(\[(\d+)\]:\s+(\S+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row);
         it != std::sregex_iterator(); ++it) {
      // Rows are matched to registers by their order: in the second run the first row is index 15,
      // the frequency.
      const std::size_t index = p.from + found++;
      ASSERT_LT(index, values.size()) << text;
      EXPECT_EQ(std::stoi((*it)[1]), kRegisters[index].address);
      // The tolerance is one part in 100000 of the value, since mbpoll prints the float as decimal
      // text that may be rounded.
      EXPECT_NEAR(std::stof((*it)[2]), values[index], std::abs(values[index]) * 1e-5F) << text;
    }
    EXPECT_EQ(found, std::stoul(p.count)) << text;
  }
  const auto requests = (*meter)->Requests();
  // The -1 option makes mbpoll poll once and exit, so two runs leave two requests. In the first,
  // 00 1E is the quantity of 30.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].bytes, (Bytes{0x7E, 0x04, 0x00, 0x01, 0x00, 0x1E, 0x2A, 0x0D}));
}

}  // namespace
}  // namespace meter_sim
