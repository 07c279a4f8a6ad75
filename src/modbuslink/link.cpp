#include "modbuslink/link.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace modbuslink {
namespace {

timespec ToTimespec(std::chrono::steady_clock::time_point t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  return {static_cast<std::time_t>(secs.count()),
          static_cast<long>((since - secs) / std::chrono::nanoseconds(1))};
}

// One absolute sleep on the clock steady_clock reads, so the wait never ends before the
// deadline, through any number of signals; the host's wake-up lateness is accepted.
void SleepUntil(std::chrono::steady_clock::time_point deadline) {
  const timespec at = ToTimespec(deadline);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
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
  SleepUntil(std::chrono::steady_clock::now() +
             ResponseDelay(settings_.BaudRate, request.size(), expectedLength));
  return ReceiveAnswer(*port_, request[1], expectedLength, answer);
}

}  // namespace modbuslink
