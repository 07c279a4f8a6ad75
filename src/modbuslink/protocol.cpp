/*
 * Builds a read request, predicts the length and duration of its answer, collects the answer from
 * a Port and checks it. Link::ReadInputRegisters has the request checked before it builds and
 * sends it, fills part of an Answer during the fixed wait, then hands that same Answer to
 * ReceiveAnswer. ReceiveAnswer uses only the function code, to decide how many bytes to collect;
 * CRC, slave and sizes are left to VerifyAnswer. Nothing is remembered between calls: the caller's
 * Answer holds all progress.
 */
#include "protocol.hpp"

#include <cerrno>
#include <charconv>
#include <string>

namespace modbuslink {
namespace {

std::string Dec(unsigned value) {
  return std::to_string(value);
}

// Sixteen characters are ample for a 32-bit value's eight digits, so the conversion's error result
// need not be looked at.
std::string Hex(unsigned value) {
  char buf[16];
  const auto end = std::to_chars(buf, buf + sizeof buf, value, 16).ptr;
  return {buf, end};
}

// The CRC of each byte value, eight shifts done once at compile time: the bitwise loop cost
// more instructions than the rest of a transaction's own work together.
constexpr auto kCrcTable = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned value = 0; value < table.size(); ++value) {
    unsigned crc = value;
    // For value 0x80, seven plain shifts bring the set bit down to bit 0 and the eighth step
    // yields 0xA001, the entry for 0x80.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) != 0 ? (crc >> 1U) ^ 0xA001U : crc >> 1U;
    table[value] = static_cast<std::uint16_t>(crc);
  }
  return table;
}();

// One read of at most `want` bytes into the free part of the answer, waiting first when no
// byte is in yet. Bytes already in are taken without a wait: after the fixed pause that is the
// common case, and a wait would have returned at once with the same bytes.
struct Wait {
  const Clock& clock;
  std::chrono::milliseconds timeout;

  // Worked out anew for each wait, so an answer that trickles in may take longer than one timeout
  // altogether.
  TimePoint Deadline() const {
    return timeout.count() <= 0 ? TimePoint::max() : clock.Now() + timeout;
  }
};

errors::Status ReadSome(Port& port, const Wait& wait, Answer& answer, std::size_t want) {
  // `want` must fit the free part of the buffer, or subspan is undefined; a length of at most 255
  // and the free size itself both do.
  const auto into = std::span(answer.bytes).subspan(answer.length, want);
  auto got = port.Read(into);
  if (got && *got == 0) {
    const auto ready = port.WaitReadableUntil(wait.Deadline());
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(TimeoutError());
    got = port.Read(into);
    if (got && *got == 0) return errors::Fail("serial: device has gone away");
  }
  if (!got) return std::unexpected(got.error());
  answer.length += *got;
  return {};
}

// Does nothing when enough bytes are in already; any surplus stays in the answer and goes into the
// CRC test.
errors::Status ReadUntil(Port& port, const Wait& wait, Answer& answer, std::size_t length) {
  while (answer.length < length) {
    if (auto read = ReadSome(port, wait, answer, length - answer.length); !read) return read;
  }
  return {};
}

}  // namespace

errors::Error TimeoutError() {
  return errors::Error(std::string(kTimeout), ETIMEDOUT);
}

bool IsTimeout(const errors::Error& error) {
  return error.Errno() == ETIMEDOUT;
}

std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : bytes) {
    // One lookup replaces eight bit steps. First byte 0x01: index 0xFE, entry 0x8081, and 0x00FF ^
    // 0x8081 gives 0x807E.
    crc = static_cast<std::uint16_t>((crc >> 8U) ^ kCrcTable[(crc ^ byte) & 0xFFU]);
  }
  return crc;
}

// The upper limit on quantity also protects the buffer: 125 registers make an answer of 255 bytes,
// within kMaxAnswerLength, and a byte count of 250, which still fits its single byte.
errors::Status CheckRequest(std::uint8_t slave, std::uint16_t quantity) {
  if (slave < kMinSlave || slave > kMaxSlave) {
    return errors::Fail("modbus: slaveID '" + Dec(slave) + "' must be between '" + Dec(kMinSlave) +
                        "' and '" + Dec(kMaxSlave) + "'");
  }
  if (quantity < kMinQuantity || quantity > kMaxQuantity) {
    return errors::Fail("modbus: quantity '" + Dec(quantity) + "' must be between '" +
                        Dec(kMinQuantity) + "' and '" + Dec(kMaxQuantity) + "'");
  }
  return {};
}

RequestFrame BuildRequest(std::uint8_t slave, std::uint8_t function, std::uint16_t address,
                          std::uint16_t quantity) {
  RequestFrame frame{slave,
                     function,
                     static_cast<std::uint8_t>(address >> 8U),
                     static_cast<std::uint8_t>(address & 0xFFU),
                     static_cast<std::uint8_t>(quantity >> 8U),
                     static_cast<std::uint8_t>(quantity & 0xFFU),
                     0,
                     0};
  // Must follow the filling of the first six bytes, the only ones it covers. Slave 1, function 4,
  // address 0, quantity 2 gives 0xCB71, sent as 71 CB.
  const std::uint16_t crc = Crc16(std::span(frame).first(6));
  frame[6] = static_cast<std::uint8_t>(crc & 0xFFU);
  frame[7] = static_cast<std::uint8_t>(crc >> 8U);
  return frame;
}

std::size_t ExpectedAnswerLength(std::uint16_t quantity) {
  return 2U * quantity + 5U;
}

std::chrono::microseconds ResponseDelay(int baud, std::size_t requestLength,
                                        std::size_t answerLength) {
  // Microseconds, used for rates above 19200 and for those not positive. At 19200 the divisions
  // round down to 1822 and 781, so 8 bytes out and 9 back give 1822 + 17 * 781 = 15099.
  long frameDelay = 1750;
  long charDelay = 750;
  if (baud > 0 && baud <= 19200) {
    frameDelay = 35000000L / baud;
    charDelay = 15000000L / baud;
  }
  const auto chars = static_cast<long>(requestLength + answerLength);
  return std::chrono::microseconds(frameDelay + chars * charDelay);
}

std::string_view ExceptionName(std::uint8_t code) {
  switch (code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "server device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "server device busy";
    case 7:
      return "Negative Acknowledge";
    case 8:
      return "memory parity error";
    case 10:
      return "gateway path unavailable";
    case 11:
      return "gateway target device failed to respond";
    default:
      return "unknown";
  }
}

// Bytes already in `answer` count, so a complete answer from the fixed wait passes without
// touching the port. On failure the bytes received so far stay there for the caller to inspect.
errors::Status ReceiveAnswer(Port& port, const Clock& clock, std::chrono::milliseconds timeout,
                             std::uint8_t function, std::size_t expectedLength, Answer& answer) {
  const Wait wait{clock, timeout};
  // The first reads may bring more than asked for: a late answer and the current one together.
  while (answer.length < 4) {
    if (auto read = ReadSome(port, wait, answer, answer.bytes.size() - answer.length); !read) {
      return read;
    }
  }
  const std::uint8_t code = answer.bytes[1];
  if (code == function) return ReadUntil(port, wait, answer, expectedLength);
  // A request of function 0x04 is refused with 0x84, and that frame is five bytes whatever the
  // quantity; waiting for the full length would end in a timeout.
  if (code == (function | kExceptionBit)) return ReadUntil(port, wait, answer, kExceptionLength);
  return errors::Fail("modbus: unknown function code  " + Hex(code));
}

errors::Result<std::vector<std::uint8_t>> VerifyAnswer(const RequestFrame& request,
                                                       std::span<const std::uint8_t> answer) {
  const std::size_t n = answer.size();
  // Shorter answers never leave ReceiveAnswer; the test keeps the offsets below in range.
  if (n < 4) {
    return errors::Fail("modbus: response length '" + Dec(static_cast<unsigned>(n)) +
                        "' is too short");
  }
  // The CRC is taken from the end of all that was received, not from the expected offset, so
  // surplus bytes are included in the check.
  const unsigned received = answer[n - 2] | (unsigned{answer[n - 1]} << 8U);
  const unsigned computed = Crc16(answer.first(n - 2));
  if (received != computed) {
    return errors::Fail("modbus: response crc '" + Hex(received) + "' does not match expected '" +
                        Hex(computed) + "'");
  }
  if (answer[0] != request[0]) {
    return errors::Fail("modbus: response slave id '" + Dec(answer[0]) +
                        "' does not match request '" + Dec(request[0]) + "'");
  }
  // What lies between function code and CRC: for two registers n is 9, leaving the byte count 4
  // and four register bytes.
  const auto data = answer.subspan(2, n - 4);
  // After ReceiveAnswer a differing code can only be the request's own with the exception bit set,
  // so the next byte is the exception code.
  if (answer[1] != request[1]) {
    const std::uint8_t code = data.empty() ? 0 : data[0];
    return errors::Fail("modbus: exception '" + Dec(code) + "' (" +
                        std::string(ExceptionName(code)) + ")");
  }
  // Must precede the subtraction below, which would wrap round for empty data.
  if (data.empty()) return errors::Fail("modbus: response data is empty");
  const unsigned count = data[0];
  const auto size = static_cast<unsigned>(data.size() - 1);
  if (count != size) {
    return errors::Fail("modbus: response data size '" + Dec(size) + "' does not match count '" +
                        Dec(count) + "'");
  }
  // The count may agree with the frame and still belong to a request for another quantity, so it
  // is also held against the quantity in the request's own bytes.
  const unsigned quantity = (unsigned{request[4]} << 8U) | request[5];
  if (count != 2 * quantity) {
    return errors::Fail("modbus: response data size '" + Dec(count) +
                        "' does not match quantity to bytes '" + Dec(2 * quantity) + "'");
  }
  // Leaves out the byte count; the register bytes keep the order they had on the line.
  return std::vector<std::uint8_t>(data.begin() + 1, data.end());
}

}  // namespace modbuslink
