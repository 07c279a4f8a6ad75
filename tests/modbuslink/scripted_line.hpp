// A meter on a line in virtual time. Each request written gets the pieces its script gives,
// each at an offset from the request; a wait moves the clock on to the next piece or to its
// deadline, so a link's whole timing runs in microseconds of real time.
#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "port.hpp"
#include "protocol.hpp"

namespace modbuslink::scripted {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class VirtualClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  void SleepUntil(TimePoint deadline) override { now_ = std::max(now_, deadline); }

 private:
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
};

struct Piece {
  std::chrono::microseconds after;  // from the request
  Bytes bytes;
};

struct Request {
  TimePoint sent;
  std::uint16_t address;
};

// What the meter sends for the index-th request, asking for `address`.
using Script = std::function<std::vector<Piece>(std::size_t index, std::uint16_t address)>;

// A meter whose every answer carries its own register address as its value: a value read under
// another address is a reading published in another's field.
inline Bytes AnswerFor(std::uint16_t address) {
  const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(address));
  Bytes frame{126,
              0x04,
              0x04,
              static_cast<std::uint8_t>(bits >> 24U),
              static_cast<std::uint8_t>(bits >> 16U),
              static_cast<std::uint8_t>(bits >> 8U),
              static_cast<std::uint8_t>(bits)};
  const std::uint16_t crc = Crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFFU));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8U));
  return frame;
}

class ScriptedLine final : public Port {
 public:
  ScriptedLine(VirtualClock& clock, Script script) : clock_(clock), script_(std::move(script)) {}

  void Flush() override {
    Arrive();
    in_.clear();
  }
  errors::Status Write(std::span<const std::uint8_t> frame) override {
    const auto address = static_cast<std::uint16_t>((frame[2] << 8U) | frame[3]);
    requests_.push_back({clock_.Now(), address});
    for (auto& piece : script_(requests_.size() - 1, address)) {
      pending_.emplace(clock_.Now() + piece.after, std::move(piece.bytes));
    }
    return {};
  }
  errors::Result<bool> WaitReadableUntil(TimePoint deadline) override {
    Arrive();
    if (!in_.empty()) return true;
    if (pending_.empty() || pending_.begin()->first > deadline) {
      if (deadline == TimePoint::max()) return errors::Fail("scripted line: a wait without end");
      clock_.SleepUntil(deadline);
      return false;
    }
    clock_.SleepUntil(pending_.begin()->first);
    Arrive();
    return true;
  }
  errors::Result<std::size_t> Read(std::span<std::uint8_t> into) override {
    Arrive();
    const std::size_t n = std::min(into.size(), in_.size());
    std::copy_n(in_.begin(), n, into.begin());
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(n));
    return n;
  }
  void RestoreSettings() override {}

  const std::vector<Request>& Requests() const { return requests_; }

 private:
  void Arrive() {
    while (!pending_.empty() && pending_.begin()->first <= clock_.Now()) {
      const Bytes& bytes = pending_.begin()->second;
      in_.insert(in_.end(), bytes.begin(), bytes.end());
      pending_.erase(pending_.begin());
    }
  }

  VirtualClock& clock_;
  Script script_;
  std::multimap<TimePoint, Bytes> pending_;  // pieces at the same time keep their order
  Bytes in_;
  std::vector<Request> requests_;
};

// Ways of answering, for scripts.
inline std::vector<Piece> Answered(std::uint16_t address, std::chrono::microseconds after) {
  return {{after, AnswerFor(address)}};
}

// The answer in pieces of `size` bytes, `gap` apart, as a USB adapter hands them on.
inline std::vector<Piece> InPieces(std::uint16_t address, std::chrono::microseconds after,
                                   std::size_t size = 3, std::chrono::microseconds gap = 16ms) {
  const Bytes frame = AnswerFor(address);
  std::vector<Piece> pieces;
  for (std::size_t at = 0; at < frame.size(); at += size) {
    const auto end = std::min(frame.size(), at + size);
    pieces.push_back({after, Bytes(frame.begin() + static_cast<long>(at),
                                   frame.begin() + static_cast<long>(end))});
    after += gap;
  }
  return pieces;
}

// The answer and a copy of it `gap` later, as on a line that echoes.
inline std::vector<Piece> Echoed(std::uint16_t address, std::chrono::microseconds after,
                                 std::chrono::microseconds gap = 12ms) {
  return {{after, AnswerFor(address)}, {after + gap, AnswerFor(address)}};
}

}  // namespace modbuslink::scripted
