// The link's timing against a scripted meter in virtual time: which frame is whose answer,
// told by when its bytes came.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <random>
#include <string>

#include "modbuslink/link.hpp"
#include "scripted_line.hpp"

namespace modbuslink {
namespace {

using namespace std::chrono_literals;
using namespace scripted;
using std::chrono::milliseconds;

constexpr std::uint16_t kAddresses[16] = {1,  3,  5,  7,  9,  11, 13, 15,
                                          17, 19, 21, 23, 25, 27, 29, 39};

// Each reading as one letter: v its own value, t "serial: timeout", e another error, and W a
// value that belongs to another reading, which must never be.
struct Outcome {
  std::string readings;
  milliseconds took{};
  std::vector<std::string> errors;
};

Outcome Read(Script script, std::size_t readings, Settings settings = {}) {
  VirtualClock clock;
  Link link(
      std::move(settings),
      [&](const Settings&) -> errors::Result<std::unique_ptr<Port>> {
        return std::make_unique<ScriptedLine>(clock, script);
      },
      clock);
  EXPECT_TRUE(link.Connect());
  Outcome run;
  const auto start = clock.Now();
  for (std::size_t i = 0; i < readings; ++i) {
    const std::uint16_t address = kAddresses[i % 16];
    const auto got = link.ReadInputRegisters(126, address, 2);
    if (!got) {
      const bool timeout = got.error().Text() == "serial: timeout";
      run.readings += timeout ? 't' : 'e';
      if (!timeout) run.errors.push_back(got.error().Text());
      continue;
    }
    const std::uint32_t bits = (std::uint32_t{(*got)[0]} << 24U) |
                               (std::uint32_t{(*got)[1]} << 16U) |
                               (std::uint32_t{(*got)[2]} << 8U) | (*got)[3];
    run.readings += std::bit_cast<float>(bits) == static_cast<float>(address) ? 'v' : 'W';
  }
  run.took = std::chrono::duration_cast<milliseconds>(clock.Now() - start);
  return run;
}

std::string Repeat(const std::string& pattern, std::size_t n) {
  std::string out;
  while (out.size() < n) out += pattern;
  return out.substr(0, n);
}

using Pieces = std::vector<Piece>;

Script Always(std::function<Pieces(std::uint16_t)> answer) {
  return [answer](std::size_t, std::uint16_t address) { return answer(address); };
}

Script Late(milliseconds lateness) {
  return Always([lateness](std::uint16_t a) { return Answered(a, lateness); });
}

// `unanswered` requests get nothing, then one is answered `lateness` late, and so on.
Script DropThenLate(std::size_t unanswered, milliseconds lateness) {
  return [=](std::size_t i, std::uint16_t a) {
    return i % (unanswered + 1) == unanswered ? Answered(a, lateness) : Pieces{};
  };
}

// Each range of requests [from, to) answered its own way; the rest promptly.
Script Phases(std::vector<std::tuple<std::size_t, std::size_t, Script>> phases) {
  return [phases](std::size_t i, std::uint16_t a) {
    for (const auto& [from, to, script] : phases) {
      if (i >= from && i < to) return script(i, a);
    }
    return Answered(a, 0ms);
  };
}

Script Never() {
  return [](std::size_t, std::uint16_t) { return Pieces{}; };
}

// A stray byte every 10 ms and never an answer.
Script Noise() {
  return [](std::size_t, std::uint16_t) {
    Pieces pieces;
    for (auto at = 5ms; at < 1100ms; at += 10ms) pieces.push_back({at, Bytes{0x5A}});
    return pieces;
  };
}

Script RandomTurnaround(milliseconds longest, unsigned seed) {
  return [rng = std::make_shared<std::mt19937>(seed), longest](std::size_t, std::uint16_t a) {
    return Answered(a, milliseconds((*rng)() % static_cast<unsigned>(longest.count())));
  };
}

// Every row: what the meter on the line does, the readings owed for 48 requests (three polls),
// one letter each as in Outcome, and the time they may take.
TEST(LinkTiming, NoReadingEverHoldsAnotherReadingsValue) {
  struct Row {
    const char* what;
    Script meter;
    std::string owed;
    milliseconds within;
  };
  const std::string all(48, 'v');
  const std::string none(48, 't');
  const Row rows[] = {
      {"every answer 2.05 s late", Late(2050ms), none, 48 * 2120ms},
      {"every answer 2.5 s late", Late(2500ms), none, 48 * 2570ms},
      {"one request unanswered, the next 1.2 s late", DropThenLate(1, 1200ms), none,
       24 * (2020ms + 1270ms)},
      {"two unanswered, then one 1.2 s late", DropThenLate(2, 1200ms), none,
       16 * (2 * 2020ms + 1270ms)},
      {"every answer sent twice, the copy 12 ms after",
       Always([](auto a) { return Echoed(a, 0ms); }), std::string(48, 'e'), 48 * 16ms},
      {"every answer 1.05 s late", Late(1050ms), none, 48 * 1120ms},
      {"every answer 1.5 s late", Late(1500ms), none, 48 * 1570ms},
      {"every answer 1.95 s late", Late(1950ms), none, 48 * 2020ms},
      {"prompt", Late(0ms), all, 48 * 16ms},
      {"300 ms turnaround", Late(300ms), all, 48 * 301ms},
      {"random turnaround up to 900 ms", RandomTurnaround(900ms, 1), "vt" + std::string(46, 'v'),
       48 * 900ms},
      {"a byte every 10 ms, no answer", Noise(), std::string(48, 'e'), 48 * 60ms},
      // Rows beyond what was measured.
      {"prompt, 2.5 s late for a poll, prompt", Phases({{16, 32, Late(2500ms)}}),
       std::string(16, 'v') + std::string(16, 't') + std::string(16, 'v'), 32 * 16ms + 16 * 2570ms},
      {"a late answer in pieces 16 ms apart",
       Phases({{5, 6, Always([](auto a) { return InPieces(a, 1200ms); })}}),
       "vvvvvtvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv", 47 * 16ms + 1350ms},
      // With no turnaround known, the frame after trouble is waited out before it counts.
      {"the first answer ever 1.2 s late", Phases({{0, 1, Late(1200ms)}}),
       "tt" + std::string(46, 'v'), 1270ms + 2040ms + 46 * 16ms},
      // Later than the wait for a late answer, it meets the next request: with no turnaround
      // known, that frame and the next cannot be told from late ones, and are waited out.
      {"the first answer ever 2.05 s late", Phases({{0, 1, Late(2050ms)}}),
       "ttt" + std::string(45, 'v'), 2020ms + 150ms + 2600ms + 45 * 16ms},
      // Likewise the first answer after a silence from the start.
      {"silent for a poll, then prompt", Phases({{0, 16, Never()}}),
       std::string(17, 't') + std::string(31, 'v'), 16 * 2020ms + 2540ms + 31 * 16ms},
      {"a poll of silence after prompt answers, then prompt", Phases({{16, 32, Never()}}),
       std::string(16, 'v') + std::string(16, 't') + std::string(16, 'v'), 32 * 16ms + 16 * 2020ms},
      {"every answer echoed at 300 ms turnaround", Always([](auto a) { return Echoed(a, 300ms); }),
       Repeat("vt", 48), 48 * 365ms},
  };
  for (const auto& row : rows) {
    const Outcome run = Read(row.meter, row.owed.size());
    EXPECT_EQ(run.readings, row.owed)
        << row.what << (run.errors.empty() ? "" : ", first error: " + run.errors.front());
    EXPECT_LE(run.took, row.within) << row.what;
  }
}

}  // namespace
}  // namespace modbuslink
namespace modbuslink {
namespace {

// Answers later than the timeout carry no register address: without the timing each is taken
// for the answer to the request after it.
TEST(LinkTiming, WithoutTheTimingALateAnswerIsReadAsTheNextReading) {
  const Script late = Phases({{1, 3, Late(1300ms)}});
  EXPECT_EQ(Read(late, 5).readings, "vttvv");
  EXPECT_EQ(Read(late, 5, Settings{.Address = "", .WaitOutLateAnswers = false}).readings, "vtWvv");
}

// Any mix of prompt, slow, silent, late (up to the wait for a late answer), echoed, garbled and
// torn answers, on meters of three turnarounds: no reading ever yields another's value. (A
// turnaround under about 25 ms puts an echo's copy too close to where the answer would begin
// to tell it apart when the meter misses the request; the README says so.)
TEST(LinkTiming, NoMixOfFaultsPutsAValueInAnotherField) {
  const milliseconds turnarounds[] = {0ms, 40ms, 300ms};
  for (unsigned seed = 1; seed <= 200; ++seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    const milliseconds base = turnarounds[seed % 3];
    Script meter = [rng, base](std::size_t, std::uint16_t a) -> Pieces {
      auto draw = [&](unsigned n) { return static_cast<unsigned>((*rng)() % n); };
      const auto turnaround = base + milliseconds(draw(4));
      const auto late = milliseconds(1050 + draw(950));
      switch (draw(8)) {
        case 0:
          return {};
        case 1:
          return Answered(a, late);
        case 2:
          return Echoed(a, turnaround);
        case 3: {
          Pieces garbled = Answered(a, turnaround);
          garbled.front().bytes.insert(garbled.front().bytes.begin(), {0x00, 0xFF, 0xA5});
          return garbled;
        }
        case 4:
          return InPieces(a, late);
        case 5:
          return InPieces(a, turnaround);
        default:
          return Answered(a, turnaround);
      }
    };
    const Outcome run = Read(meter, 64);
    EXPECT_EQ(run.readings.find('W'), std::string::npos)
        << "seed " << seed << ", turnaround " << base.count() << " ms: " << run.readings;
    EXPECT_LE(run.took, 64 * 3500ms) << "seed " << seed;
  }
}

}  // namespace
}  // namespace modbuslink
