// A simulated PAC3100 on a pseudo-terminal: Modbus RTU slave answering Read Input Registers
// from a table of sixteen floats, with switchable misbehaviour, for tests and demos.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "errors/errors.hpp"

namespace meter_sim {

inline constexpr std::uint8_t kSlave = 126;

struct Register {
  std::string_view name;  // as in the exporter's Measurements
  std::uint16_t address;  // of the high word; the low word follows
};

inline constexpr std::array<Register, 16> kRegisters{{
    {"VoltageAN", 1},
    {"VoltageBN", 3},
    {"VoltageCN", 5},
    {"VoltageAB", 7},
    {"VoltageBC", 9},
    {"VoltageCA", 11},
    {"CurrentA", 13},
    {"CurrentB", 15},
    {"CurrentC", 17},
    {"ApparantPowerA", 19},
    {"ApparantPowerB", 21},
    {"ApparantPowerC", 23},
    {"ActivePowerA", 25},
    {"ActivePowerB", 27},
    {"ActivePowerC", 29},
    {"Frequency", 39},
}};

using Values = std::array<float, kRegisters.size()>;

// Plausible readings of a lightly loaded three-phase supply.
Values DefaultValues();
std::optional<std::size_t> FieldIndex(std::string_view name);

enum class Mode {
  Prompt,         // the correct answer at once
  Silent,         // no answer at all
  Exception,      // an exception answer with Behaviour::exception
  OtherSlave,     // a correct frame from slave 1
  OtherFunction,  // a correct frame with function 0x03
  BadCrc,         // the CRC bytes damaged
  BadCount,       // byte count of half the data, CRC valid
  WrongQuantity,  // one register more than asked for, count and CRC valid
  Late,           // the answer after the master has given up
  Pieces,         // the answer in three pieces with gaps
  Garbage,        // a few stray bytes, then the answer
  Vanish,         // no answer; the device goes away
  Echo,           // the answer, and a copy of it Options::echoGap later, as a line that echoes
  DropThenLate,   // Behaviour::dropped requests unanswered, then one answered Behaviour::delay
                  // later, and so on
  Chatter,        // no answer, a stray byte every 10 ms for a second
};

struct Behaviour {
  Mode mode = Mode::Prompt;
  std::uint8_t exception = 2;
  // This long later than the standing reply delay, on its own schedule: a slow gateway's answer
  // is not hurried by the next request.
  std::chrono::milliseconds delay{0};
  std::uint8_t dropped = 1;  // for DropThenLate

  bool operator==(const Behaviour&) const = default;
};

// "prompt", "exception 2", "bad-crc", "prompt +1200" (1200 ms later than the standing delay),
// "drop-late 2 +1200", ...; the form the control channel uses.
std::optional<Behaviour> ParseBehaviour(std::string_view text);
std::string Name(Behaviour behaviour);

struct Options {
  std::uint8_t slave = kSlave;
  std::string link;  // when set, the device is also published there as a symbolic link
  // How long after its request every answer leaves: a slow meter's turnaround. A late answer
  // is timed from the request alone.
  std::chrono::milliseconds replyDelay{0};
  std::chrono::milliseconds lateDelay{1100};
  std::chrono::milliseconds pieceGap{40};
  std::chrono::milliseconds echoGap{12};
  // Every answer up to this much later still, at random: a meter whose turnaround varies.
  std::chrono::milliseconds jitter{0};
  // Every register answers with its own address as its value (register 7 and 8 hold 7.0F):
  // a value that shows under another reading's name gives itself away.
  bool addressValues = false;
  Values values = DefaultValues();
  // Called from the meter's own thread for things worth telling (a vanish, a refused link).
  std::function<void(std::string_view)> report;
};

struct Request {
  std::chrono::steady_clock::time_point arrival;
  std::vector<std::uint8_t> bytes;  // the frame as received, CRC included
  std::uint8_t slave = 0;
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
};

// The answer a correct meter gives to one frame, or nothing for frames it must ignore.
std::vector<std::uint8_t> CorrectAnswer(std::uint8_t slave, const Values& values,
                                        const Request& request);

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

class Meter {
 public:
  static errors::Result<std::unique_ptr<Meter>> Start(Options options);
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;

  // The pseudo-terminal now ("/dev/pts/N"); empty while unplugged.
  std::string DevicePath() const;
  const std::string& LinkPath() const { return options_.link; }
  bool Plugged() const;

  void SetValue(std::size_t index, float value);
  void SetValues(const Values& values);
  Values GetValues() const;

  // For every request from now on.
  void SetBehaviour(Behaviour behaviour);
  // For the next `count` requests only, ahead of the standing behaviour; queues up in order.
  void QueueBehaviour(Behaviour behaviour, std::size_t count = 1);
  Behaviour StandingBehaviour() const;
  // For every request from now on.
  void SetReplyDelay(std::chrono::milliseconds delay);

  // Closes the pseudo-terminal, as pulling the adapter does, and withdraws the link.
  void Unplug();
  // A new pseudo-terminal, published under the same link; yields its path.
  errors::Result<std::string> Replug();

  std::vector<Request> Requests() const;
  void ClearRequests();
  // True once at least `count` requests have arrived.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Output {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;
    bool untilNextRequest = false;  // a late answer: it leaves at the latest with the next one
  };

  explicit Meter(Options options)
      : options_(std::move(options)), values_(options_.values), replyDelay_(options_.replyDelay) {}

  errors::Status OpenTerminal();
  void CloseTerminal();
  errors::Status PublishLink();
  void WithdrawLink();
  void Run();
  void RunInLoop(std::function<void()> task);
  void Wake() const;
  void ReadRequests();
  void ParseFrames(std::chrono::steady_clock::time_point now);
  void Answer(const Request& request);
  void Schedule(std::vector<std::uint8_t> bytes, std::chrono::steady_clock::time_point due,
                bool untilNextRequest = false);
  void SendDue(std::chrono::steady_clock::time_point now);
  int PollTimeout(std::chrono::steady_clock::time_point now) const;

  const Options options_;
  Fd wake_;
  std::thread thread_;

  // Owned by the meter's thread once it runs.
  Fd master_;
  Fd hold_;  // our own slave descriptor: keeps the line up between masters
  std::string linkTarget_;
  std::vector<std::uint8_t> input_;
  std::chrono::steady_clock::time_point lastByte_{};
  std::deque<Output> outputs_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string path_;
  Values values_;
  Behaviour standing_;
  std::chrono::milliseconds replyDelay_;
  std::deque<Behaviour> queued_;
  std::size_t answered_ = 0;  // requests seen, for the dropping modes
  std::uint32_t random_ = 0x9E3779B9U;
  std::vector<Request> requests_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
};

}  // namespace meter_sim
