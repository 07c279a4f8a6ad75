#include "modbuslink/link.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "port.hpp"
#include "protocol.hpp"
#include "serialport.hpp"

namespace modbuslink {
namespace {

using namespace std::chrono_literals;

// How long the line must rest after the last byte of a late answer before the next request may
// go. At 19200 bit/s 8N2 a character takes 0.57 ms and a whole answer 5.2 ms, but a USB serial
// adapter passes on what it has received only when its latency timer runs out (16 ms by
// default), so one answer can reach us in parts some 16 ms apart, more on a loaded host. Three
// such periods; each late answer costs no more than this on top of its own lateness.
constexpr auto kQuietAfterLateBytes = 50ms;
// A line that never rests is left this long after the wait for a late answer.
constexpr auto kLongestTail = 250ms;
// How far outside its known turnarounds, widened by their own spread, a frame may begin and
// still be the meter's answer: the spread holds the adapter's 16 ms steps and the host's
// wake-ups once a few answers are in; this is for what they have not shown yet. Past the
// longest only after trouble, and only there is a late answer met, hence the wider margin.
constexpr auto kEarlySlack = 10ms;
constexpr auto kLateSlack = 20ms;
// Timeouts in a row with not one byte before the meter counts as silent: a poll's readings.
constexpr int kSilentRun = 16;

// The port, noting when its reads brought the first byte.
class Arrivals final : public Port {
 public:
  Arrivals(Port& port, const Clock& clock) : port_(port), clock_(clock) {}

  void Flush() override { port_.Flush(); }
  errors::Status Write(std::span<const std::uint8_t> frame) override { return port_.Write(frame); }
  errors::Result<bool> WaitReadableUntil(TimePoint deadline) override {
    return port_.WaitReadableUntil(deadline);
  }
  errors::Result<std::size_t> Read(std::span<std::uint8_t> into) override {
    auto got = port_.Read(into);
    if (got && *got > 0 && !first_) first_ = clock_.Now();
    return got;
  }
  void RestoreSettings() override { port_.RestoreSettings(); }

  std::optional<TimePoint> First() const { return first_; }

 private:
  Port& port_;
  const Clock& clock_;
  std::optional<TimePoint> first_;
};

// Watches the line through the fixed wait instead of sleeping blind, so that the time the
// answer's first byte came is known; the wait still lasts its whole time.
errors::Status WatchFixedWait(Port& line, Clock& clock, TimePoint end, Answer& answer) {
  while (answer.length < answer.bytes.size()) {
    const auto ready = line.WaitReadableUntil(end);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return {};
    const auto got = line.Read(std::span(answer.bytes).subspan(answer.length));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;  // readable, yet nothing: the device has gone; the reading says so
    answer.length += *got;
  }
  clock.SleepUntil(end);
  return {};
}

// Whole: the CRC holds and the frame is our slave's, so it is one frame of the meter's.
bool Whole(const RequestFrame& request, std::span<const std::uint8_t> answer) {
  const std::size_t n = answer.size();
  if (n < 4 || answer[0] != request[0]) return false;
  return Crc16(answer.first(n - 2)) == (answer[n - 2] | (unsigned{answer[n - 1]} << 8U));
}

}  // namespace

Clock& SystemClock() {
  static class final : public Clock {
   public:
    TimePoint Now() const override { return std::chrono::steady_clock::now(); }
    // One absolute sleep on the clock steady_clock reads, so the wait never ends before the
    // deadline, through any number of signals; the host's wake-up lateness is accepted.
    void SleepUntil(TimePoint deadline) override {
      const auto since = deadline.time_since_epoch();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      const timespec at{static_cast<std::time_t>(secs.count()),
                        static_cast<long>((since - secs) / std::chrono::nanoseconds(1))};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
  } clock;
  return clock;
}

Link::Link(Settings settings) : Link(std::move(settings), OpenSerialPort, SystemClock()) {}

Link::Link(Settings settings, PortFactory open, Clock& clock)
    : settings_(std::move(settings)), open_(std::move(open)), clock_(clock) {}

Link::~Link() = default;

errors::Status Link::Connect() {
  std::lock_guard lock(mutex_);
  return OpenIfClosed();
}

errors::Status Link::OpenIfClosed() {
  if (port_) return {};
  auto opened = open_(settings_);
  if (!opened) return std::unexpected(opened.error());
  port_ = std::move(*opened);
  timing_ = {};  // perhaps another meter now: its timing is learnt afresh
  return {};
}

errors::Result<std::vector<std::uint8_t>> Link::ReadInputRegisters(std::uint8_t slave,
                                                                   std::uint16_t address,
                                                                   std::uint16_t quantity) {
  if (auto valid = CheckRequest(slave, quantity); !valid) return std::unexpected(valid.error());
  const RequestFrame request = BuildRequest(slave, kReadInputRegisters, address, quantity);
  const std::size_t expected = ExpectedAnswerLength(quantity);
  std::lock_guard lock(mutex_);
  if (auto open = OpenIfClosed(); !open) return std::unexpected(open.error());
  port_->Flush();
  if (auto written = port_->Write(request); !written) {
    port_->RestoreSettings();
    port_.reset();
    return std::unexpected(written.error());
  }
  const TimePoint sent = clock_.Now();
  timing_.owed += expected;
  Arrivals line(*port_, clock_);
  Answer answer;
  timing_.fixedWait = ResponseDelay(settings_.BaudRate, request.size(), expected);
  auto received = WatchFixedWait(line, clock_, sent + timing_.fixedWait, answer);
  if (received) {
    received = ReceiveAnswer(line, clock_, settings_.Timeout, request[1], expected, answer);
  }
  Registers result = received ? VerifyAnswer(request, answer.View())
                              : Registers(std::unexpected(received.error()));
  timing_.owed -= std::min(timing_.owed, answer.length);
  if (settings_.WaitOutLateAnswers) {
    result = Judge(std::move(result), answer.View(), received && Whole(request, answer.View()),
                   sent, line.First());
  }
  timing_.lastSent = sent;
  return result;
}

Link::Registers Link::Judge(Registers result, std::span<const std::uint8_t> frame, bool whole,
                            TimePoint sent, std::optional<TimePoint> first) {
  if (first) timing_.silentRun = 0;
  // What came in the transaction before, whole or not, may come again on a line that echoes.
  const bool copy = whole && !std::ranges::search(timing_.lastFrame, frame).empty();
  const bool early = first && whole && Early(*first - sent);
  if (!early) timing_.earlyAlone = 0;
  if (!result && IsTimeout(result.error())) {
    AfterTimeout(sent, first.has_value());
    return result;
  }
  timing_.lastFrame.assign(frame.begin(), frame.end());
  // A torn, merged or foreign frame, or a failing line: what follows must prove itself.
  if (!whole || !first) {
    timing_.troubled = true;
    return result;
  }
  const Duration turnaround = *first - sent;
  if (early || Stale(turnaround)) return DropStale(sent, *first, turnaround, copy && early);
  if (result && !timing_.troubled) Learn(turnaround);
  timing_.troubled = false;
  return result;
}

// Sooner than any answer of the meter so far, by more than their own spread: the copy of an
// answer on a line that echoes, say.
bool Link::Early(Duration turnaround) const {
  const auto& known = timing_.turnaround;
  if (!known) return false;
  const Duration spread = known->longest - known->shortest;
  return turnaround + spread + kEarlySlack < known->shortest;
}

bool Link::Stale(Duration turnaround) const {
  if (!timing_.troubled) return false;
  // After trouble only a frame within the known turnarounds is the meter's own; with none
  // known yet (its very first answer came late), none can be told from a late one.
  const auto& known = timing_.turnaround;
  if (!known) return true;
  const Duration spread = known->longest - known->shortest;
  return turnaround > known->longest + spread + known->longest / 8 + kLateSlack;
}

// The frame may have answered the request before this one; then this request's own answer may
// be as late and still to come, and the next request must not meet it: the line is waited out
// as after a timeout.
Link::Registers Link::DropStale(TimePoint sent, TimePoint first, Duration turnaround, bool copy) {
  const Duration timeout(settings_.Timeout);
  if (timing_.lastSent) {
    timing_.lateness = std::max(timing_.lateness, std::min(first - *timing_.lastSent, 3 * timeout));
  }
  timing_.troubled = true;
  const auto more = Settle(WaitOutUntil(sent));
  if (more) {
    timing_.earlyAlone = 0;
  } else if (!copy || ++timing_.earlyAlone >= 2) {
    // Nothing else came: that frame was this request's own answer, only earlier or later than
    // any before, unless it was a copy of what came before and the meter missed this request.
    // It still counts as lost, but its timing is learnt; a copy's only once it comes twice
    // running, which no echo does.
    Learn(turnaround);
  }
  return std::unexpected(TimeoutError());
}

// One more timeout after the fixed wait and the timeout, or as long as this meter's frames have
// come late, with room to spare; never less than the known turnarounds allow.
Link::TimePoint Link::WaitOutUntil(TimePoint sent) const {
  const Duration timeout(settings_.Timeout);
  auto until =
      std::max(sent + timing_.fixedWait + 2 * timeout, sent + timing_.lateness + timeout / 2);
  if (const auto& known = timing_.turnaround) {
    const Duration spread = known->longest - known->shortest;
    until = std::max(until, sent + known->longest + spread + known->longest / 8 + kLateSlack);
  }
  return std::max(until, clock_.Now() + kQuietAfterLateBytes);
}

void Link::AfterTimeout(TimePoint sent, bool heard) {
  timing_.troubled = true;
  if (!heard && timing_.silentRun >= kSilentRun) {
    timing_.owed = 0;  // silent meters are not waited for
    return;
  }
  if (const auto late = Settle(WaitOutUntil(sent))) {
    timing_.lateness =
        std::max(timing_.lateness, std::min(*late - sent, 3 * Duration(settings_.Timeout)));
    timing_.silentRun = 0;
  } else if (!heard) {
    ++timing_.silentRun;
  }
}

void Link::Learn(Duration turnaround) {
  auto& known = timing_.turnaround;
  if (!known) {
    known = Timing::Band{turnaround, turnaround};
    return;
  }
  known->shortest = std::min(known->shortest, turnaround);
  known->longest = std::max(known->longest, turnaround);
}

std::optional<Link::TimePoint> Link::Settle(TimePoint deadline) {
  const auto giveUp = deadline + kLongestTail;
  auto until = deadline;
  std::optional<TimePoint> first;
  std::array<std::uint8_t, kMaxAnswerLength> sink{};
  for (;;) {
    const auto ready = port_->WaitReadableUntil(until);
    if (!ready || !*ready) break;
    const auto got = port_->Read(sink);
    if (!got || *got == 0) break;  // nothing after readable: the device has gone away
    const auto now = clock_.Now();
    if (!first) first = now;
    if (now >= giveUp) break;
    timing_.owed -= std::min(timing_.owed, *got);
    // Another request's late answer may still be on its way: quiet counts once none is owed.
    if (timing_.owed == 0) until = std::min(now + kQuietAfterLateBytes, giveUp);
  }
  timing_.owed = 0;  // what has not come by now is taken as never coming
  return first;
}

}  // namespace modbuslink
