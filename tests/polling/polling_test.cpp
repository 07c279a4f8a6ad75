#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "polling/polling.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = polling::Ticker::Clock;

constexpr auto kPeriod = 200ms;
constexpr auto kSlack = 60ms;  // a loaded machine wakes late; never early

double Periods(Clock::duration d) {
  return std::chrono::duration<double>(d) / std::chrono::duration<double>(kPeriod);
}

// Runs cycles of the given lengths (in periods) and returns when each cycle started, measured
// from the ticker's origin, in periods.
std::vector<double> CycleStarts(std::initializer_list<double> lengths) {
  polling::Ticker ticker(kPeriod);
  std::vector<double> starts;
  bool first = true;
  for (double length : lengths) {
    if (!first) ticker.Wait();
    first = false;
    starts.push_back(Periods(Clock::now() - ticker.Origin()));
    std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(length * kPeriod));
  }
  return starts;
}

void ExpectStarts(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  const double slack = Periods(kSlack);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(got[i], want[i] - 0.02) << "cycle " << i;
    EXPECT_LE(got[i], want[i] + slack) << "cycle " << i;
  }
}

TEST(Ticker, ShortCyclesFollowTheGrid) {
  ExpectStarts(CycleStarts({0.1, 0.2, 0.1, 0.1}), {0, 1, 2, 3});
}

TEST(Ticker, OverrunIsFollowedAtOnceByOneCycleAndMissedTicksAreNotMadeUp) {
  // The second cycle starts at 1 and lasts 2.5 periods: the next starts at once at 3.5, the one
  // after that waits for the grid at 4.
  ExpectStarts(CycleStarts({0.1, 2.5, 0.1, 0.1}), {0, 1, 3.5, 4});
}

TEST(Ticker, BackToBackWhileEveryCycleOverruns) {
  ExpectStarts(CycleStarts({1.5, 1.5, 1.5}), {0, 1.5, 3.0});
}

TEST(RunConcurrently, WorkersOverlapAndAllFinishBeforeReturn) {
  std::atomic<int> running{0}, peak{0}, done{0};
  auto work = [&] {
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(50ms);
    --running;
    ++done;
  };
  const std::function<void()> workers[] = {work, work};
  polling::RunConcurrently(workers);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(peak, 2);
}

}  // namespace
