// The link's answer processing, from whatever a meter or a noisy line sends: the bytes arrive in
// pieces of any size, with silences, read failures and the device going away in between.
//
// Input: one control byte, then a script of events.
//   control: bit 7 set when the first event has already happened as reading starts (the answer
//            came during the fixed pause); bits 0-6 give the quantity, (bits % 125) + 1, so 0x81
//            is the link's own request for two registers with the answer already in.
//   event:   a byte h < 0xF0 followed by h bytes: h bytes arrive together;
//            0xF0 + (k % 4): the device goes away (reads give nothing), a read fails, the wait
//            times out, the wait fails.
// When the script is used up, every further wait times out.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "protocol.hpp"

namespace {

using modbuslink::Answer;
using modbuslink::kMaxAnswerLength;

constexpr std::uint8_t kSlave = 126;
// These texts are compared letter for letter in CheckReceiveError. The port itself returns only
// the select and read failures as errors; a timeout is a wait that gives false, and a device gone
// away is a read of zero bytes, so those two texts must come from the framing.
constexpr std::string_view kTimeout = "serial: timeout";
constexpr std::string_view kSelectFailure = "serial: could not select: bad file descriptor";
constexpr std::string_view kReadFailure = "input/output error";
constexpr std::string_view kGone = "serial: device has gone away";

struct Event {
  enum class Kind { Bytes, Gone, ReadFailure, Silence, SelectFailure };
  Kind kind = Kind::Bytes;
  // Filled for Bytes only. It is a view into the script's input, which must outlive the event.
  std::span<const std::uint8_t> bytes;
};

std::deque<Event> ParseScript(std::span<const std::uint8_t> in) {
  std::deque<Event> script;
  while (!in.empty()) {
    const std::uint8_t h = in[0];
    in = in.subspan(1);
    if (h >= 0xF0) {
      static constexpr Event::Kind kKinds[] = {Event::Kind::Gone, Event::Kind::ReadFailure,
                                               Event::Kind::Silence, Event::Kind::SelectFailure};
      // 0xF0 is a multiple of 4, so h % 4 equals k % 4: 0xF6 gives index 2, a silence.
      script.push_back({kKinds[h % 4], {}});
      continue;
    }
    // A last piece cut short keeps what is there: h = 5 with three bytes left gives three. h = 0
    // makes an event without bytes, after which the line counts as readable but a read returns 0.
    const std::size_t n = std::min<std::size_t>(h, in.size());
    script.push_back({Event::Kind::Bytes, in.first(n)});
    in = in.subspan(n);
  }
  return script;
}

// A line driven by the script. It checks how the framing reads: never more than the answer
// buffer holds, always right after the bytes already in, and once the function code is known,
// exactly what the answer still lacks.
class ScriptedLine final : public modbuslink::Port {
 public:
  // Holds a reference to the Answer, which must be the very object given to ReceiveAnswer:
  // CheckRead compares addresses in it and looks up the function code as the bytes come in.
  ScriptedLine(std::deque<Event> script, bool first_in, const Answer& answer, std::size_t expected)
      : script_(std::move(script)), answer_(answer), expected_(expected) {
    // Plays the first event before any wait. The result is dropped as there is no caller to take
    // it, so a first event that is a silence or select failure is used up and leaves only its text
    // in reported_.
    if (first_in && !script_.empty()) static_cast<void>(Arrive());
  }

  void Flush() override {}
  errors::Status Write(std::span<const std::uint8_t>) override { return {}; }
  void RestoreSettings() override {}

  // Ignores the deadline; the script alone decides when a wait times out. The counter turns an
  // endless loop in the framing into a failed check.
  errors::Result<bool> WaitReadableUntil(modbuslink::TimePoint) override {
    fuzz::Check(++waits_ < 10000, "the framing waits without end");
    // Bytes not yet read, or a lasting state, make the line readable without using up an event. So
    // the next event is played only when the bytes of the last one have been read.
    if (!in_.empty() || gone_ || failing_) return true;
    if (script_.empty()) return Silence();
    return Arrive();
  }

  errors::Result<std::size_t> Read(std::span<std::uint8_t> into) override {
    fuzz::Check(++reads_ < 10000, "the framing reads without end");
    // Has to run before delivered_ grows, since that is the offset at which this read must begin.
    CheckRead(into);
    // A read failure is lasting and comes before any bytes still waiting. A device gone away has
    // no test here: once in_ is empty, n is simply 0.
    if (failing_) return Report(kReadFailure);
    // A read can get less than it asks for: 9 wanted with 3 in gives 3, and the framing has to
    // come back for the other 6.
    const std::size_t n = std::min(into.size(), in_.size());
    std::copy_n(in_.begin(), n, into.begin());
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    delivered_ += n;
    return n;
  }

  std::size_t Delivered() const { return delivered_; }
  // Whether the port itself failed with this text at some point.
  bool Reported(std::string_view text) const {
    return std::find(reported_.begin(), reported_.end(), text) != reported_.end();
  }

 private:
  bool Silence() {
    reported_.emplace_back(kTimeout);
    return false;
  }

  // Plays one event; the script must not be empty. Gone and ReadFailure set flags that stay for
  // the rest of the run, while Silence and SelectFailure affect this wait only and the next one
  // goes on with the script.
  errors::Result<bool> Arrive() {
    // A copy, because pop_front destroys the element that front() refers to.
    const Event e = script_.front();
    script_.pop_front();
    switch (e.kind) {
      case Event::Kind::Bytes:
        in_.insert(in_.end(), e.bytes.begin(), e.bytes.end());
        break;
      case Event::Kind::Gone:
        gone_ = true;
        break;
      case Event::Kind::ReadFailure:
        failing_ = true;
        break;
      case Event::Kind::Silence:
        return Silence();
      case Event::Kind::SelectFailure:
        return Report(kSelectFailure);
    }
    return true;
  }

  // The std::unexpected return type converts to the result of both Arrive and Read, so one
  // function can note the text and fail for either.
  std::unexpected<errors::Error> Report(std::string_view text) {
    reported_.emplace_back(text);
    return errors::Fail(std::string(text));
  }

  void CheckRead(std::span<std::uint8_t> into) const {
    fuzz::Check(!into.empty(), "a read asks for no byte");
    fuzz::Check(into.data() == answer_.bytes.data() + delivered_,
                "a read does not land right after the bytes already in");
    fuzz::Check(delivered_ + into.size() <= kMaxAnswerLength,
                "a read asks for more than the answer buffer holds");
    // Until four bytes are in, the framing need not know the kind of answer, so only the buffer's
    // limit applies.
    if (delivered_ < 4) return;
    const std::uint8_t code = answer_.bytes[1];
    fuzz::Check(code == modbuslink::kReadInputRegisters ||
                    code == (modbuslink::kReadInputRegisters | modbuslink::kExceptionBit),
                "reading goes on after an unknown function code");
    const std::size_t target =
        code == modbuslink::kReadInputRegisters ? expected_ : modbuslink::kExceptionLength;
    // An accepted answer for two registers has 9 bytes, so with 4 in the read must ask for 5. Once
    // the answer is complete every further read fails: an empty one is refused above and a longer
    // one overshoots here.
    fuzz::Check(delivered_ + into.size() == target, "a read asks for other than the missing bytes");
  }

  std::deque<Event> script_;
  const Answer& answer_;
  const std::size_t expected_;
  std::vector<std::uint8_t> in_;
  std::vector<std::string> reported_;
  std::size_t delivered_ = 0;
  bool gone_ = false;
  bool failing_ = false;
  int waits_ = 0;
  int reads_ = 0;
};

// Time stands still: the framing only measures its waits from it.
class StillClock final : public modbuslink::Clock {
 public:
  // The same instant every time, so no deadline can pass by itself.
  modbuslink::TimePoint Now() const override { return {}; }
  void SleepUntil(modbuslink::TimePoint) override {}
};

// Matches text against a pattern in which %d stands for a decimal number, %x for a lower-case
// hexadecimal one (both without leading zeros), %s for any text. Yields the numbers and texts.
struct Match {
  bool ok = false;
  std::vector<unsigned long> numbers;
  std::vector<std::string_view> texts;
};

// The pattern must cover the whole text. On a mismatch the numbers and texts found so far stay in
// the result, so callers must look at `ok` before they use them.
Match MatchPattern(std::string_view text, std::string_view pattern) {
  Match m;
  while (!pattern.empty()) {
    if (pattern.size() >= 2 && pattern[0] == '%') {
      const char kind = pattern[1];
      pattern.remove_prefix(2);
      if (kind == 's') {
        // Runs to the last place where the pattern's next character occurs, without a second try:
        // "(%s)" on "(a(b))" yields "a(b)". At the end of the pattern it takes all that is left.
        const std::size_t next = pattern.empty() ? text.size() : text.rfind(pattern.front());
        if (next == std::string_view::npos) return m;
        m.texts.push_back(text.substr(0, next));
        text.remove_prefix(next);
        continue;
      }
      const unsigned base = kind == 'x' ? 16 : 10;
      std::size_t len = 0;
      unsigned long value = 0;
      // Twelve digits fit a 64-bit unsigned long in either base. A longer number leaves digits
      // over, which then have to match the pattern's next character.
      while (len < text.size() && len < 12) {
        const char c = text[len];
        const int digit = c >= '0' && c <= '9'                 ? c - '0'
                          : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                               : -1;
        if (digit < 0) break;
        value = value * base + static_cast<unsigned long>(digit);
        ++len;
      }
      // "0" is accepted, "04" and a missing number are not. text[0] is still the first digit, as
      // the text is cut only below.
      if (len == 0 || (len > 1 && text[0] == '0')) return m;
      m.numbers.push_back(value);
      text.remove_prefix(len);
      continue;
    }
    if (text.empty() || text.front() != pattern.front()) return m;
    text.remove_prefix(1);
    pattern.remove_prefix(1);
  }
  m.ok = text.empty();
  return m;
}

// The names of the exception codes, as the meter's users read them in the error lines.
std::string_view ExceptionName(unsigned code) {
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
    // Spelled with capitals unlike the others; the comparison is exact, so the case matters.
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

// The Modbus CRC-16, worked out bit by bit here so that the link's own result is compared with a
// separate calculation. Nothing sets a bit above the sixteenth, so it compares directly with the
// two received bytes.
unsigned Crc(std::span<const std::uint8_t> bytes) {
  unsigned crc = 0xFFFF;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) != 0 ? (crc >> 1U) ^ 0xA001U : crc >> 1U;
  }
  return crc;
}

void CheckReceiveError(const errors::Error& error, const Answer& answer, const ScriptedLine& line) {
  const std::string_view text = error.Text();
  // Checks both directions: the timeout text must be recognised by IsTimeout, and no other error
  // may be.
  fuzz::Check((text == kTimeout) == modbuslink::IsTimeout(error),
              "a timeout that does not carry its cause, or a cause without the timeout");
  if (text == kTimeout || text == kSelectFailure || text == kReadFailure) {
    fuzz::Check(line.Reported(text), "a line failure the line never reported");
    return;
  }
  // Cannot be checked against reported_: a read of zero bytes is not noted there, and it can come
  // from an event without bytes as well as from the device going away.
  if (text == kGone) return;
  // The two spaces before %x are matched literally.
  const Match m = MatchPattern(text, "modbus: unknown function code  %x");
  fuzz::Check(m.ok, "receiving fails with an unknown text");
  // The code may be called unknown only once four bytes are in.
  fuzz::Check(answer.length >= 4 && m.numbers[0] == answer.bytes[1],
              "the unknown function code is not the answer's");
  fuzz::Check(m.numbers[0] != 0x04 && m.numbers[0] != 0x84,
              "a known function code is called unknown");
}

// Expects the checks in a fixed order: CRC, slave address, exception, empty data, count, quantity.
// When an error's text is not that of one check, the answer must have passed it, which the line
// after each block asserts for the first three. Needs at least two bytes; the entry point ensures
// four.
void CheckVerifyError(std::string_view text, std::span<const std::uint8_t> a, unsigned quantity) {
  const std::size_t n = a.size();
  // The CRC comes low byte first: 34 12 is 0x1234.
  const unsigned received = a[n - 2] | (unsigned{a[n - 1]} << 8U);
  const unsigned computed = Crc(a.first(n - 2));
  if (const Match m = MatchPattern(text, "modbus: response crc '%x' does not match expected '%x'");
      m.ok) {
    fuzz::Check(m.numbers[0] == received && m.numbers[1] == computed && received != computed,
                "the CRC error names other values than the answer's");
    return;
  }
  fuzz::Check(received == computed, "an answer with a bad CRC fails another check");
  if (const Match m =
          MatchPattern(text, "modbus: response slave id '%d' does not match request '%d'");
      m.ok) {
    fuzz::Check(m.numbers[0] == a[0] && m.numbers[1] == kSlave && a[0] != kSlave,
                "the slave id error names other addresses");
    return;
  }
  fuzz::Check(a[0] == kSlave, "an answer from another slave fails another check");
  if (const Match m = MatchPattern(text, "modbus: exception '%d' (%s)"); m.ok) {
    // In a four-byte answer a[2] already belongs to the CRC, so there is no exception code; the
    // error must then name 0 and "unknown".
    const unsigned code = n > 4 ? a[2] : 0;
    fuzz::Check(a[1] != 0x04 && m.numbers[0] == code && m.texts[0] == ExceptionName(code),
                "the exception error names another code or name");
    return;
  }
  fuzz::Check(a[1] == 0x04, "an exception answer fails another check");
  if (text == "modbus: response data is empty") {
    // Four bytes are the address, the function code and the CRC, with nothing between.
    fuzz::Check(n == 4, "data called empty that is not");
    return;
  }
  if (const Match m =
          MatchPattern(text, "modbus: response data size '%d' does not match count '%d'");
      m.ok) {
    // Five bytes are not data: address, function code, count and the two of the CRC. Nine bytes
    // with a count of 6 must be reported as size 4 against count 6.
    fuzz::Check(m.numbers[0] == n - 5 && m.numbers[1] == a[2] && a[2] != n - 5,
                "the count error names other sizes");
    return;
  }
  if (const Match m = MatchPattern(
          text, "modbus: response data size '%d' does not match quantity to bytes '%d'");
      m.ok) {
    // Here the count agrees with the data but not with the request: 4 bytes for three registers
    // must be reported as 4 against 6.
    fuzz::Check(m.numbers[0] == a[2] && a[2] == n - 5 && m.numbers[1] == 2 * quantity &&
                    a[2] != 2 * quantity,
                "the quantity error names other sizes");
    return;
  }
  // A new error text in VerifyAnswer needs a block of its own above, at the place where its check
  // runs.
  fuzz::Fail("checking the answer fails with an unknown text");
}

void CheckSuccess(const std::vector<std::uint8_t>& data, std::span<const std::uint8_t> a,
                  unsigned quantity) {
  fuzz::Check(data.size() == 2 * quantity, "the data is not two bytes per register");
  // Goes before the reads of a[0] to a[2] and the std::equal below, which has no end for its
  // second range and relies on this length.
  fuzz::Check(a.size() == 2 * quantity + 5, "an answer of the wrong length is accepted");
  fuzz::Check(a[0] == kSlave && a[1] == 0x04 && a[2] == 2 * quantity,
              "an answer with a wrong head is accepted");
  fuzz::Check(Crc(a.first(a.size() - 2)) == (a[a.size() - 2] | (unsigned{a[a.size() - 1]} << 8U)),
              "an answer with a bad CRC is accepted");
  fuzz::Check(std::equal(data.begin(), data.end(), a.begin() + 3), "the data is not the answer's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Returning -1 tells libFuzzer not to add the input to the corpus.
  if (size < 1) return -1;
  const bool first_in = (data[0] & 0x80U) != 0;
  // Gives 1 to 125: the bits 124 give 125, and 125 to 127 start again at 1 to 3.
  const auto quantity = static_cast<std::uint16_t>((data[0] & 0x7FU) % 125U + 1U);
  const modbuslink::RequestFrame request =
      modbuslink::BuildRequest(kSlave, modbuslink::kReadInputRegisters, 1, quantity);
  const std::size_t expected = modbuslink::ExpectedAnswerLength(quantity);

  Answer answer;
  // An input of one byte gives an empty script, so the first wait already times out.
  ScriptedLine line(ParseScript(fuzz::Bytes(data + 1, size - 1)), first_in, answer, expected);
  StillClock clock;
  const errors::Status received =
      modbuslink::ReceiveAnswer(line, clock, std::chrono::milliseconds(1000),
                                modbuslink::kReadInputRegisters, expected, answer);
  // Holds for failures too, so it stands before the branch: bytes read ahead of a timeout must
  // still be counted in the answer.
  fuzz::Check(answer.length == line.Delivered(), "the answer length is not what was read");
  fuzz::Check(answer.length <= kMaxAnswerLength, "the answer overflows its buffer");
  if (!received) {
    fuzz::Show("receiving: " + received.error().Text());
    CheckReceiveError(received.error(), answer, line);
    return 0;
  }
  // Must come before CheckVerifyError, which takes the last two bytes as the CRC and reads the
  // first two as address and function code.
  fuzz::Check(answer.length >= 4, "an answer of fewer than 4 bytes is taken");
  const auto verified = modbuslink::VerifyAnswer(request, answer.View());
  fuzz::Show(verified ? "ok: " + std::to_string(verified->size()) + " data bytes"
                      : "checking: " + verified.error().Text());
  if (verified) {
    CheckSuccess(*verified, answer.View(), quantity);
  } else {
    CheckVerifyError(verified.error().Text(), answer.View(), quantity);
  }
  return 0;
}
