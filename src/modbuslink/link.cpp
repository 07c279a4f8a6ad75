#include "modbuslink/link.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace modbuslink {
namespace {

using Clock = std::chrono::steady_clock;

// How long the line must rest after the last byte of a late answer before the next request may
// go. At 19200 bit/s 8N2 a character takes 0.57 ms and a whole answer 5.2 ms, but a USB serial
// adapter passes on what it has received only when its latency timer runs out (16 ms by
// default), so one answer can reach us in parts some 16 ms apart, more on a loaded host. Three
// such periods; each late answer costs no more than this on top of its own lateness.
constexpr auto kQuietAfterLateBytes = std::chrono::milliseconds(50);

timespec ToTimespec(Clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  return {static_cast<std::time_t>(secs.count()),
          static_cast<long>((since - secs) / std::chrono::nanoseconds(1))};
}

// One absolute sleep on the clock steady_clock reads, so the wait never ends before the
// deadline, through any number of signals; the host's wake-up lateness is accepted.
void SleepUntil(Clock::time_point deadline) {
  const timespec at = ToTimespec(deadline);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// Drops what arrives until the line has rested for the quiet interval, waiting at most `window`
// for the first byte; a line that never rests is left one quiet interval after the window.
// Yields whether any byte came. A failing line ends the wait: the next write reports it.
bool DropLateAnswer(SerialPort& port, std::chrono::milliseconds window) {
  const auto giveUp = Clock::now() + window + kQuietAfterLateBytes;
  auto until = giveUp - kQuietAfterLateBytes;
  bool heard = false;
  std::array<std::uint8_t, kMaxAnswerLength> sink{};
  for (;;) {
    const auto ready = port.WaitReadableUntil(until);
    if (!ready || !*ready) return heard;
    const auto got = port.Read(sink);
    if (!got || *got == 0) return heard;  // nothing after readable: the device has gone away
    heard = true;
    const auto now = Clock::now();
    if (now >= giveUp) return heard;
    until = std::min(now + kQuietAfterLateBytes, giveUp);
  }
}

}  // namespace

errors::Status Link::Connect() {
  std::lock_guard lock(mutex_);
  return OpenIfClosed();
}

errors::Status Link::OpenIfClosed() {
  if (port_) return {};
  auto opened = SerialPort::Open(settings_);
  if (!opened) return std::unexpected(opened.error());
  port_.emplace(std::move(*opened));
  silent_ = false;  // perhaps another meter now: it gets its chance to answer late
  return {};
}

errors::Result<std::vector<std::uint8_t>> Link::ReadInputRegisters(std::uint8_t slave,
                                                                   std::uint16_t address,
                                                                   std::uint16_t quantity) {
  if (auto valid = CheckRequest(slave, quantity); !valid) return std::unexpected(valid.error());
  const RequestFrame request = BuildRequest(slave, kReadInputRegisters, address, quantity);
  Answer answer;
  if (auto got = Exchange(request, ExpectedAnswerLength(quantity), answer); !got) {
    return std::unexpected(got.error());
  }
  return VerifyAnswer(request, answer.View());
}

errors::Status Link::Exchange(const RequestFrame& request, std::size_t expectedLength,
                              Answer& answer) {
  std::lock_guard lock(mutex_);
  if (auto open = OpenIfClosed(); !open) return open;
  if (auto sent = port_->Send(request); !sent) {
    port_->RestoreSettings();
    port_.reset();
    return sent;
  }
  SleepUntil(Clock::now() + ResponseDelay(settings_.BaudRate, request.size(), expectedLength));
  auto received = ReceiveAnswer(*port_, request[1], expectedLength, answer);
  const bool heard = answer.length > 0;
  if (heard) silent_ = false;
  if (!received && received.error().Text() == kTimeout) SettleAfterTimeout(heard);
  return received;
}

void Link::SettleAfterTimeout(bool heard) {
  if (!settings_.WaitOutLateAnswers || silent_) return;
  silent_ = !DropLateAnswer(*port_, settings_.Timeout) && !heard;
}

}  // namespace modbuslink
