// The framing core on bytes alone: a scripted port stands in for the line.
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace modbuslink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Completes a frame with its CRC, low byte first; taken by value, so the caller's bytes stay as
// they are.
Bytes Sealed(Bytes frame) {
  const std::uint16_t crc = Crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

struct EndOfFile {};
struct ReadError {
  std::string text;
};
using Piece = std::variant<Bytes, EndOfFile, ReadError>;

// The first piece is in when reading starts; every later one arrives on a wait. A read takes
// at most what it asks for of the piece that is in, and finds nothing before it has arrived.
class ScriptedPort : public Port {
 public:
  // pieces_ is declared before arrived_ and so is ready when arrived_ looks at it. From here on
  // arrived_ is true only while pieces_ holds something, which lets Read use front() without a
  // check.
  explicit ScriptedPort(std::vector<Piece> pieces)
      : pieces_(pieces.begin(), pieces.end()), arrived_(!pieces_.empty()) {}

  void Flush() override {}
  errors::Status Write(std::span<const std::uint8_t>) override { return {}; }
  void RestoreSettings() override {}
  // Returns at once whatever the deadline: true brings the next piece in, false means that nothing
  // more will come, which the receiver takes for an expired wait.
  errors::Result<bool> WaitReadableUntil(TimePoint) override {
    ++waits;
    if (pieces_.empty()) return false;
    arrived_ = true;
    return true;
  }
  errors::Result<std::size_t> Read(std::span<std::uint8_t> into) override {
    if (!arrived_) return 0;
    asked.push_back(into.size());
    Piece& front = pieces_.front();
    // End of file also reads as 0 bytes, but with a piece in, so it shows as 0 after a wait that
    // reported data. Neither it nor an error is removed, so further reads give the same result.
    if (std::holds_alternative<EndOfFile>(front)) return 0;
    if (auto* e = std::get_if<ReadError>(&front)) return errors::Fail(e->text);
    Bytes& bytes = std::get<Bytes>(front);
    const std::size_t n = std::min(into.size(), bytes.size());
    std::copy_n(bytes.begin(), n, into.begin());
    // What the caller had no room for stays at the front with arrived_ still true, so the next
    // read gets it without a wait.
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(n));
    if (bytes.empty()) {
      pieces_.pop_front();
      arrived_ = false;
    }
    return n;
  }
  std::size_t PiecesLeft() const { return pieces_.size(); }

  // Sizes asked for by reads that found a piece in; reads before an arrival are not recorded.
  std::vector<std::size_t> asked;
  int waits = 0;

 private:
  std::deque<Piece> pieces_;
  bool arrived_;
};

// Time stands still, so no deadline is passed by the clock itself and a timeout can come only from
// the port's wait returning false.
class StillClock final : public Clock {
 public:
  TimePoint Now() const override { return {}; }
  void SleepUntil(TimePoint) override {}
};

const RequestFrame kFirstReading = BuildRequest(126, kReadInputRegisters, 1, 2);
const Bytes kAnswer220_5 = Sealed({0x7E, 0x04, 0x04, 0x43, 0x5C, 0x80, 0x00});

TEST(Crc16, MatchesTheModbusCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0x4B37);
}

TEST(BuildRequest, LaysOutAddressQuantityAndCrc) {
  EXPECT_EQ(kFirstReading, (RequestFrame{0x7E, 0x04, 0x00, 0x01, 0x00, 0x02, 0x2B, 0xC4}));
  EXPECT_EQ(BuildRequest(126, kReadInputRegisters, 39, 2),
            (RequestFrame{0x7E, 0x04, 0x00, 0x27, 0x00, 0x02, 0xCA, 0x0F}));
  // High and low bytes differ here, so a swapped order would show; 0x007D is 125, the largest
  // quantity a request may have.
  const auto high = BuildRequest(1, kReadInputRegisters, 0x1234, 0x007D);
  EXPECT_EQ(high[2], 0x12);
  EXPECT_EQ(high[3], 0x34);
  EXPECT_EQ(high[5], 0x7D);
}

TEST(CheckRequest, RejectsSlaveAndQuantityOutOfRange) {
  struct Case {
    // Kept as int because a std::uint8_t would print as a character in the failure messages; the
    // values used fit the narrower types of the call.
    int slave, quantity;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {1, 1, nullptr},
      {247, 125, nullptr},
      {0, 2, "modbus: slaveID '0' must be between '1' and '247'"},
      {248, 2, "modbus: slaveID '248' must be between '1' and '247'"},
      {126, 0, "modbus: quantity '0' must be between '1' and '125'"},
      {126, 126, "modbus: quantity '126' must be between '1' and '125'"},
  };
  for (const auto& c : cases) {
    const auto got =
        CheckRequest(static_cast<std::uint8_t>(c.slave), static_cast<std::uint16_t>(c.quantity));
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.slave << "/" << c.quantity;
    } else {
      ASSERT_FALSE(got) << c.slave << "/" << c.quantity;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(ResponseDelay, FollowsTheBaudRate) {
  // 8 bytes out and 9 back make 17 characters of 15000000 / 19200 = 781 us, plus a gap of 35000000
  // / 19200 = 1822 us: 1822 + 17 * 781 = 15099. Both divisions drop the remainder. At 38400 baud
  // the expected figures are 1750 and 750 instead.
  EXPECT_EQ(ResponseDelay(19200, 8, 9).count(), 15099);
  EXPECT_EQ(ResponseDelay(9600, 8, 9).count(), 3645 + 17 * 1562);
  EXPECT_EQ(ResponseDelay(1200, 8, 9).count(), 29166 + 17 * 12500);
  EXPECT_EQ(ResponseDelay(38400, 8, 9).count(), 1750 + 17 * 750);
  // Slave, function and count, two bytes for each of 2 registers, and the CRC: 3 + 4 + 2 = 9.
  EXPECT_EQ(ExpectedAnswerLength(2), 9U);
}

TEST(ExceptionName, NamesKnownCodesOnly) {
  const std::pair<int, const char*> names[] = {
      {0, "unknown"},
      {1, "illegal function"},
      {2, "illegal data address"},
      {3, "illegal data value"},
      {4, "server device failure"},
      {5, "acknowledge"},
      {6, "server device busy"},
      {7, "Negative Acknowledge"},
      {8, "memory parity error"},
      {9, "unknown"},
      {10, "gateway path unavailable"},
      {11, "gateway target device failed to respond"},
      {12, "unknown"},
      {255, "unknown"},
  };
  for (const auto& [code, name] : names) {
    EXPECT_EQ(ExceptionName(static_cast<std::uint8_t>(code)), name) << code;
  }
}

TEST(VerifyAnswer, ChecksInOrder) {
  Bytes twoAnswers = kAnswer220_5;
  twoAnswers.insert(twoAnswers.end(), kAnswer220_5.begin(), kAnswer220_5.end());
  Bytes damaged = kAnswer220_5;
  // Inverting both CRC bytes turns 15c1 into ea3e, the value the second case reports.
  damaged[7] ^= 0xFF;
  damaged[8] ^= 0xFF;
  struct Case {
    const char* what;
    Bytes answer;
    std::string error;  // empty: accepted
  };
  // The last two bytes are taken as the CRC of all before them. With two answers joined, the
  // second one's own 15c1 is thus checked against a sum over the first 16 bytes. Three bytes are
  // refused for length, while a sealed frame of four passes on to the later checks.
  const Case cases[] = {
      {"good", kAnswer220_5, ""},
      {"damaged crc", damaged, "modbus: response crc 'ea3e' does not match expected '15c1'"},
      {"two answers at once", twoAnswers,
       "modbus: response crc '15c1' does not match expected '15da'"},
      // A bad CRC wins over every later check.
      {"other slave, bad crc",
       {0x01, 0x84, 0x02, 0x00, 0x00},
       "modbus: response crc '0' does not match expected 'c1c2'"},
      {"other slave", Sealed({0x01, 0x04, 0x04, 0x43, 0x5C, 0x80, 0x00}),
       "modbus: response slave id '1' does not match request '126'"},
      {"exception 2", Sealed({0x7E, 0x84, 0x02}), "modbus: exception '2' (illegal data address)"},
      {"exception 7", Sealed({0x7E, 0x84, 0x07}), "modbus: exception '7' (Negative Acknowledge)"},
      {"exception 9", Sealed({0x7E, 0x84, 0x09}), "modbus: exception '9' (unknown)"},
      {"exception without code", Sealed({0x7E, 0x84}), "modbus: exception '0' (unknown)"},
      {"no data", Sealed({0x7E, 0x04}), "modbus: response data is empty"},
      {"count 2 for 4 bytes", Sealed({0x7E, 0x04, 0x02, 0x43, 0x5C, 0x80, 0x00}),
       "modbus: response data size '4' does not match count '2'"},
      {"three registers", Sealed({0x7E, 0x04, 0x06, 0x43, 0x5C, 0x80, 0x00, 0x00, 0x00}),
       "modbus: response data size '6' does not match quantity to bytes '4'"},
      {"too short", {0x7E, 0x04, 0x04}, "modbus: response length '3' is too short"},
  };
  for (const auto& c : cases) {
    const auto got = VerifyAnswer(kFirstReading, c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      EXPECT_EQ(*got, (Bytes{0x43, 0x5C, 0x80, 0x00}));
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Text(), c.error) << c.what;
    }
  }
}

struct Received {
  errors::Status status;
  Bytes answer;
  std::vector<std::size_t> asked;
  std::size_t piecesLeft;
  int waits;
};

Received Receive(std::vector<Piece> pieces) {
  ScriptedPort port(std::move(pieces));
  Answer answer;
  StillClock clock;
  const auto status =
      ReceiveAnswer(port, clock, std::chrono::milliseconds(1000), kReadInputRegisters, 9, answer);
  // Copies, because the port and the answer end with this function.
  return {status, Bytes(answer.View().begin(), answer.View().end()), port.asked, port.PiecesLeft(),
          port.waits};
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

TEST(ReceiveAnswer, CompletesAnswers) {
  const Bytes exception = Sealed({0x7E, 0x84, 0x02});
  Bytes two = kAnswer220_5;
  two.insert(two.end(), kAnswer220_5.begin(), kAnswer220_5.end());
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    Bytes answer;
    std::optional<std::vector<std::size_t>> asked;  // not looked at when absent
    std::optional<int> waits;
  };
  // With 2 bytes in, a read still asks for all the room left, 256 - 2 = 254; with 5 in, for the 9
  // - 5 = 4 missing. The exception, whole at five, asks for 5 - 4 = 1. Three pieces take two
  // waits, as the first is in at the start. The 300 bytes are all 0x04 so that the second one
  // passes as the expected function code.
  const Case cases[] = {
      {"in pieces, asking only for what is missing",
       {Slice(kAnswer220_5, 0, 2), Slice(kAnswer220_5, 2, 5), Slice(kAnswer220_5, 5, 9)},
       kAnswer220_5,
       std::vector<std::size_t>{256, 254, 4},
       2},
      {"already in, taken without waiting", {kAnswer220_5}, kAnswer220_5, std::nullopt, 0},
      {"an exception is whole at five bytes",
       {Slice(exception, 0, 4), Slice(exception, 4, 5)},
       exception,
       std::vector<std::size_t>{256, 1},
       std::nullopt},
      {"everything the first read brings is kept", {two}, two, std::nullopt, std::nullopt},
      {"never past the buffer",
       {Bytes(300, 0x04)},
       Bytes(kMaxAnswerLength, 0x04),
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Receive(c.pieces);
    ASSERT_TRUE(got.status) << c.what << ": " << got.status.error().Text();
    EXPECT_EQ(got.answer, c.answer) << c.what;
    if (c.asked) {
      EXPECT_EQ(got.asked, *c.asked) << c.what;
    }
    if (c.waits) {
      EXPECT_EQ(got.waits, *c.waits) << c.what;
    }
  }
}

TEST(ReceiveAnswer, DecidesOnTheFunctionCodeBeforeReadingOn) {
  // Byte 1 holds function 3 where 4 was asked for. The four bytes of the first piece are enough to
  // refuse it, so the second piece is never read.
  const auto got = Receive({Bytes{0x7E, 0x03, 0x04, 0x43}, Bytes{0x5C, 0x80, 0x00, 0x00, 0x00}});
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().Text(), "modbus: unknown function code  3");
  EXPECT_EQ(got.piecesLeft, 1U);  // the rest stays on the line for the next transaction
}

TEST(ReceiveAnswer, EndsOnSilenceEndOfFileAndReadErrors) {
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    const char* error;
  };
  // A script that runs out makes the next wait return false, a timeout, whereas EndOfFile lets the
  // wait succeed and the read give nothing. Bytes received before do not change the error.
  const Case cases[] = {
      {"nothing", {}, "serial: timeout"},
      {"stops halfway", {Slice(kAnswer220_5, 0, 5)}, "serial: timeout"},
      {"end of file at once", {EndOfFile{}}, "serial: device has gone away"},
      {"end of file halfway",
       {Slice(kAnswer220_5, 0, 6), EndOfFile{}},
       "serial: device has gone away"},
      {"read error",
       {Slice(kAnswer220_5, 0, 2), ReadError{"input/output error"}},
       "input/output error"},
  };
  for (const auto& c : cases) {
    const auto got = Receive(c.pieces);
    ASSERT_FALSE(got.status) << c.what;
    EXPECT_EQ(got.status.error().Text(), c.error) << c.what;
    // The link branches on the cause, never on the text.
    EXPECT_EQ(IsTimeout(got.status.error()), c.error == std::string("serial: timeout")) << c.what;
  }
}

}  // namespace
}  // namespace modbuslink
