#include "polling/polling.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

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

// Runs `body` in a child process that can create no thread once `starve` has run, and gives
// its exit status; 77 means the host would not let the child be starved.
constexpr int kCannotStarve = 77;

int InChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 3;  // an exception: what ends the exporter when it escapes a thread
    try {
      code = body();
    } catch (...) {
    }
    std::_Exit(code);  // never back into the test runner
  }
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes the process's user to a limit of no further process or thread. Root is exempt from the
// limit, so a root test first becomes an ordinary user.
bool Starve() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return false;
  try {
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

TEST(Workers, EveryCycleRunsTheJobsSideBySideAndEndsWhenAllAreDone) {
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
  auto workers = polling::Workers::Start({work, work});
  ASSERT_TRUE(workers) << workers.error().Text();
  for (int cycle = 1; cycle <= 3; ++cycle) {
    (*workers)->RunCycle();
    EXPECT_EQ(done, 2 * cycle);
  }
  EXPECT_EQ(peak, 2);
}

TEST(Workers, EachJobKeepsItsOwnThreadFromCycleToCycle) {
  std::vector<std::thread::id> seen[2];
  auto workers = polling::Workers::Start({[&] { seen[0].push_back(std::this_thread::get_id()); },
                                          [&] { seen[1].push_back(std::this_thread::get_id()); }});
  ASSERT_TRUE(workers) << workers.error().Text();
  for (int cycle = 0; cycle < 3; ++cycle) (*workers)->RunCycle();
  for (const auto& ids : seen) {
    ASSERT_EQ(ids.size(), 3U);
    EXPECT_EQ(ids[1], ids[0]);
    EXPECT_EQ(ids[2], ids[0]);
    EXPECT_NE(ids[0], std::this_thread::get_id());
  }
  EXPECT_NE(seen[0][0], seen[1][0]);
}

TEST(Workers, CyclesGoOnWhenTheHostHasNoThreadLeft) {
  const int status = InChild([] {
    std::atomic<int> done{0};
    auto count = [&] { ++done; };
    auto workers = polling::Workers::Start({count, count});
    if (!workers) return 1;
    if (!Starve()) return kCannotStarve;
    for (int cycle = 0; cycle < 3; ++cycle) (*workers)->RunCycle();
    return done == 6 ? 0 : 2;
  });
  if (status == kCannotStarve) GTEST_SKIP() << "the host would not limit the threads";
  EXPECT_EQ(status, 0);
}

TEST(Workers, StartFailsWithTheSystemsTextWhenNoThreadCanBeHad) {
  const int status = InChild([] {
    if (!Starve()) return kCannotStarve;
    auto workers = polling::Workers::Start({[] {}, [] {}});
    if (workers) return 1;
    return workers.error().Text() == "resource temporarily unavailable" ? 0 : 2;
  });
  if (status == kCannotStarve) GTEST_SKIP() << "the host would not limit the threads";
  EXPECT_EQ(status, 0);
}

}  // namespace
