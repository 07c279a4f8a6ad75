// The running binary against two simulated meters: what a scrape shows, the polling cadence,
// faults on the serial lines and how the process ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "harness.hpp"
#include "meter_sim/meter_sim.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;

// Fills the values from the front; places not given stay 0. The list must not be longer than
// Values, as copy does not check.
meter_sim::Values Readings(std::initializer_list<float> v) {
  meter_sim::Values out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Positions match ReadingKeys, from voltage A_N at 0 to frequency at 15. Zero, a negative number
// and NaN are among them, so their text form is checked as well.
const meter_sim::Values kDevice0 = Readings({230.2f, 229.8f, 231, 398.7f, 399.1f, 400.3f, 12.5f,
                                             10.25f, 0, 2875.5f, 2355.75f, 0, 2760, -100, NAN, 50});
const meter_sim::Values kDevice1 = Readings(
    {220.5f, 221, 219.75f, 382, 381.5f, 383, 1, 2, 3, 220.5f, 442, 659.25f, 200, 400, 600, 49.98f});

// The meter families of a scrape: their HELP, TYPE and sample lines.
std::string MeterFamilies(const std::string& body) {
  std::istringstream in(body);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // The family name also occurs in HELP and TYPE lines, so one search keeps all three kinds.
    if (line.find("siemens_pac3100_") != std::string::npos) out += line + "\n";
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts of the polling cycles a meter saw: arrivals of requests for the first register.
std::vector<Clock::time_point> CycleStarts(const meter_sim::Meter& m) {
  std::vector<Clock::time_point> out;
  for (const auto& r : m.Requests()) {
    if (r.address == 1) out.push_back(r.arrival);
  }
  return out;
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Gives each test two simulated meters and starts the binary against them. SetUp starts the
// meters, so a test may change their behaviour before it calls Run. Members are destroyed in
// reverse order: the process is killed first, then the meters go, then the directory that holds
// their links.
class RunningTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = e2e::WhyNoNamespaces()) GTEST_SKIP() << *why;
    meters_[0] = Start("ttyUSB0", kDevice0);
    meters_[1] = Start("ttyUSB1", kDevice1);
  }

  std::unique_ptr<meter_sim::Meter> Start(const char* entry, const meter_sim::Values& values) {
    meter_sim::Options opts;
    opts.link = (dev_.Path() / entry).string();
    opts.values = values;
    auto m = meter_sim::Meter::Start(std::move(opts));
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }

  e2e::ExporterProcess& Run(std::optional<rlim_t> descriptors = std::nullopt) {
    exporter_ = std::make_unique<e2e::ExporterProcess>(dev_.Path(), descriptors);
    EXPECT_TRUE(exporter_->WaitListening(10s)) << exporter_->Stdout() << exporter_->Stderr();
    return *exporter_;
  }

  // Scrapes until pred holds for the body, at most timeout; returns the last body.
  std::string ScrapeUntil(const std::function<bool(const std::string&)>& pred,
                          Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string body;
    do {
      // A failed request keeps the body of the scrape before it, which pred then sees again.
      if (auto r = e2e::Get(*exporter_, "/metrics")) body = r->body;
      if (pred(body)) return body;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return body;
  }

  e2e::TempDir dev_;
  std::unique_ptr<meter_sim::Meter> meters_[2];
  std::unique_ptr<e2e::ExporterProcess> exporter_;
};

TEST_F(RunningTest, ScrapeShowsBothMetersAsTheGoldenFile) {
  Run();
  // The two workers publish each in its own time: wait for both meters.
  const std::string body = ScrapeUntil(
      [](const std::string& b) {
        // The newline after 50 keeps a longer number from matching. 49.98 is not exact as a float;
        // widened to double it prints as 49.97999954223633.
        return b.find("siemens_pac3100_frequency{device=\"device0\"} 50\n") != std::string::npos &&
               b.find("siemens_pac3100_frequency{device=\"device1\"} 49.97999954223633") !=
                   std::string::npos;
      },
      10s);
  EXPECT_EQ(MeterFamilies(body), ReadFile(PME_GOLDEN_DIR "/meters.txt"));
}

TEST_F(RunningTest, FirstScrapeCountsNothingYetAndSecondCountsTheFirst) {
  auto& p = Run();
  const auto first = e2e::Get(p, "/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // An answer is counted only after its body is made, so the first scrape shows 0 for itself, yet
  // already appears as in flight.
  EXPECT_THAT(first->body, HasSubstr("metrics_handler_requests_total{code=\"200\"} 0\n"));
  EXPECT_THAT(first->body, HasSubstr("metrics_handler_requests_total{code=\"500\"} 0\n"));
  EXPECT_THAT(first->body, HasSubstr("metrics_handler_requests_total{code=\"503\"} 0\n"));
  EXPECT_THAT(first->body, HasSubstr("metrics_handler_requests_in_flight 1\n"));
  const auto second = e2e::Get(p, "/metrics");
  ASSERT_TRUE(second);
  // WaitListening connects without sending a request, so only the first scrape has been counted.
  EXPECT_THAT(second->body, HasSubstr("metrics_handler_requests_total{code=\"200\"} 1\n"));
}

TEST_F(RunningTest, LiveScrapePassesPromtool) {
  if (system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  Run();
  const std::string body = ScrapeUntil(
      [](const std::string& b) { return b.find("device=\"device1\"") != std::string::npos; }, 10s);
  e2e::TempDir tmp;
  const auto file = tmp.Path() / "scrape.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << body;
  const std::string cmd =
      "promtool check metrics < " + file.string() + " > " + (tmp.Path() / "out").string() + " 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0) << ReadFile((tmp.Path() / "out").string());
}

TEST_F(RunningTest, PromptMetersAreReadTogetherOnAOneSecondGrid) {
  Run();
  // Sixteen readings make a cycle, so 64 requests hold four cycle starts.
  ASSERT_TRUE(meters_[0]->WaitForRequests(16 * 4, 10s));
  ASSERT_TRUE(meters_[1]->WaitForRequests(16 * 4, 10s));
  const auto a = CycleStarts(*meters_[0]), b = CycleStarts(*meters_[1]);
  ASSERT_GE(a.size(), 4u);
  ASSERT_GE(b.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_NEAR(Seconds(a[i] - a[i - 1]), 1.0, 0.1) << "cycle " << i;
    // Single steps may each pass with a small lag; measuring from the first start catches lags
    // that add up. Three steps of 1.05 s would be 0.15 s off here.
    EXPECT_NEAR(Seconds(a[i] - a[0]), static_cast<double>(i), 0.1) << "the grid drifted";
  }
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(Seconds(b[i] - a[i]), 0.0, 0.05) << "the meters were not read side by side";
  }
}

TEST_F(RunningTest, SilentMeterSlowsBothAndRecoversWhenItAnswersAgain) {
  meters_[1]->SetBehaviour({meter_sim::Mode::Silent});
  auto& p = Run();
  // Each of the silent meter's 16 readings waits out its timeout: cycles of about 16.2 s. In
  // the first each timeout also waits a second for a late answer; a poll's readings of silence
  // make the meter count as silent, and from then on they do not.
  ASSERT_TRUE(meters_[0]->WaitForRequests(16 * 3 + 1, 70s));
  auto a = CycleStarts(*meters_[0]);
  ASSERT_GE(a.size(), 3u);
  EXPECT_NEAR(Seconds(a[1] - a[0]), 32.25, 0.8);
  EXPECT_NEAR(Seconds(a[2] - a[1]), 16.25, 0.6);

  const std::string out = p.Stdout();
  const std::regex timeout_line("ERR.*error=.*\"reading [^\"]*: serial: timeout\"");
  const auto lines = std::distance(std::sregex_iterator(out.begin(), out.end(), timeout_line),
                                   std::sregex_iterator());
  EXPECT_GE(lines, 16);
  EXPECT_THAT(out, HasSubstr("\"reading Voltage A-N: serial: timeout\""));
  EXPECT_THAT(out, HasSubstr("\"reading Freaquency: serial: timeout\""));
  const auto silent = e2e::Get(p, "/metrics");
  ASSERT_TRUE(silent);
  EXPECT_THAT(silent->body, HasSubstr("siemens_pac3100_frequency{device=\"device0\"} 50\n"));
  EXPECT_THAT(silent->body, HasSubstr("siemens_pac3100_frequency{device=\"device1\"} 0\n"));

  meters_[1]->SetBehaviour({meter_sim::Mode::Prompt});
  const std::string body = ScrapeUntil(
      [](const std::string& b) {
        return b.find("siemens_pac3100_frequency{device=\"device1\"} 49.97999954223633") !=
               std::string::npos;
      },
      25s);
  EXPECT_THAT(body, HasSubstr("siemens_pac3100_frequency{device=\"device1\"} 49.97999954223633\n"));
  // Back on the one-second grid.
  meters_[0]->ClearRequests();
  ASSERT_TRUE(meters_[0]->WaitForRequests(16 * 3, 10s));
  a = CycleStarts(*meters_[0]);
  ASSERT_GE(a.size(), 3u);
  EXPECT_NEAR(Seconds(a[2] - a[1]), 1.0, 0.1);
}

// The sample keys of one device's sixteen readings, in field order.
std::vector<std::string> ReadingKeys(const std::string& device) {
  const char* const series[16] = {
      "voltage{device=\"D\",phases=\"A_N\"}",     "voltage{device=\"D\",phases=\"B_N\"}",
      "voltage{device=\"D\",phases=\"C_N\"}",     "voltage{device=\"D\",phases=\"A_B\"}",
      "voltage{device=\"D\",phases=\"B_C\"}",     "voltage{device=\"D\",phases=\"C_A\"}",
      "current{device=\"D\",phase=\"A\"}",        "current{device=\"D\",phase=\"B\"}",
      "current{device=\"D\",phase=\"C\"}",        "apparent_power{device=\"D\",phase=\"A\"}",
      "apparent_power{device=\"D\",phase=\"B\"}", "apparent_power{device=\"D\",phase=\"C\"}",
      "active_power{device=\"D\",phase=\"A\"}",   "active_power{device=\"D\",phase=\"B\"}",
      "active_power{device=\"D\",phase=\"C\"}",   "frequency{device=\"D\"}",
  };
  std::vector<std::string> keys;
  for (const char* s : series) {
    std::string key = std::string("siemens_pac3100_") + s;
    key.replace(key.find("\"D\""), 3, "\"" + device + "\"");
    keys.push_back(key + " ");
  }
  return keys;
}

// What in a scrape is neither a reading's own value nor 0 (a failed reading), one text each.
std::vector<std::string> Misplaced(const std::string& body) {
  std::vector<std::string> out;
  const meter_sim::Values* own[2] = {&kDevice0, &kDevice1};
  for (int d = 0; d < 2; ++d) {
    const auto keys = ReadingKeys("device" + std::to_string(d));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The newline in front ties the key to the start of a line; the number then begins one place
      // plus the key's length further on.
      const auto at = body.find("\n" + keys[i]);
      if (at == std::string::npos) continue;  // not yet published
      const double got = std::strtod(body.c_str() + at + 1 + keys[i].size(), nullptr);
      const double want = (*own[d])[i];
      // The float is widened to double and compared exactly, so the printed digits have to carry
      // the whole value. NaN equals nothing, itself included, and needs its own test.
      if (got == want || got == 0 || (std::isnan(got) && std::isnan(want))) continue;
      out.push_back(keys[i] + std::to_string(got));
    }
  }
  return out;
}

// Scrapes all the time on a thread of its own and keeps what was out of its field.
class Watcher {
 public:
  // The thread starts while the watcher is being constructed; thread_ is declared last, so the
  // mutex and results already exist. It uses p until joined, so the process object must outlive
  // the watcher.
  explicit Watcher(const e2e::ExporterProcess& p)
      : thread_([this, &p](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (auto r = e2e::Get(p, "/metrics")) {
              auto bad = Misplaced(r->body);
              std::lock_guard lock(mu_);
              ++scrapes_;
              misplaced_.insert(misplaced_.end(), bad.begin(), bad.end());
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  std::pair<int, std::vector<std::string>> Seen() {
    std::lock_guard lock(mu_);
    return {scrapes_, misplaced_};
  }

 private:
  std::mutex mu_;
  int scrapes_ = 0;
  std::vector<std::string> misplaced_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// device0 slower than the 1 s timeout, or silent, for a run of readings from the start of a
// cycle, then prompt again. Scraped all along, no sample of either meter may show another
// reading's value; the run gives one timeout line per reading and nothing else, and costs:
// each late reading its answer's lateness and 50 ms of quiet; each silent reading of a cycle one
// second more.
TEST_F(RunningTest, LateOrSilentMeterNeverPutsAValueInAnotherField) {
  auto& p = Run();
  const auto correct = [](const std::string& b) {
    return b.find("siemens_pac3100_frequency{device=\"device0\"} 50\n") != std::string::npos &&
           b.find("siemens_pac3100_voltage{device=\"device0\",phases=\"A_N\"} 230.1999969") !=
               std::string::npos;
  };
  ASSERT_TRUE(correct(ScrapeUntil(correct, 10s)));
  Watcher watcher(p);
  struct Case {
    const char* what;
    meter_sim::Behaviour behaviour;
    std::size_t readings;
    double seconds;  // what the run of readings takes, request to request
  };
  const meter_sim::Behaviour late1200{meter_sim::Mode::Prompt, 2, 1200ms};
  const Case cases[] = {
      {"six answers 1.2 s late", late1200, 6, 6 * 1.25},
      {"every answer 1.2 s late for a cycle", late1200, 16, 16 * 1.25},
      {"one answer 1.1 s late", {meter_sim::Mode::Prompt, 2, 1100ms}, 1, 1.15},
      {"a silent meter for a cycle", {meter_sim::Mode::Silent}, 16, 16 * 2.0151},
  };
  const char* const names[16] = {
      "Voltage A-N",    "Voltage B-N",      "Voltage C-N",      "Voltage A-B",
      "Voltage B-C",    "Voltage A-C",      "Current A",        "Current B",
      "Current C",      "Apparent Power A", "Apparent Power B", "Apparent Power C",
      "Active Power A", "Active Power B",   "Active Power C",   "Freaquency",
  };
  for (const auto& c : cases) {
    // Queued between two cycles, the run begins with the next cycle's first reading.
    for (const auto until = Clock::now() + 5s;
         meters_[0]->Requests().size() % 16 != 0 && Clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    const std::size_t base = meters_[0]->Requests().size();
    const std::size_t logged = p.Stdout().size();
    meters_[0]->QueueBehaviour(c.behaviour, c.readings);
    ASSERT_TRUE(meters_[0]->WaitForRequests(base + c.readings + 1, 40s)) << c.what;
    const std::string body = ScrapeUntil(correct, 5s);
    EXPECT_TRUE(correct(body)) << c.what << ": not correct again after the run";

    const auto requests = meters_[0]->Requests();
    ASSERT_EQ(requests[base].address, 1) << c.what;
    const double took = Seconds(requests[base + c.readings].arrival - requests[base].arrival);
    std::cout << "[ cost     ] " << c.what << ": " << took << " s for " << c.readings
              << " reading(s)\n";
    EXPECT_GE(took, c.seconds - 0.02) << c.what;
    EXPECT_LT(took, c.seconds + 0.5 + 0.03 * static_cast<double>(c.readings)) << c.what;

    const std::string out = p.Stdout().substr(logged);
    std::string want;
    for (std::size_t i = 0; i < c.readings; ++i) {
      want += std::string("reading ") + names[i] + ": serial: timeout\n";
    }
    std::string got;
    const std::regex error_line("ERR.*error=[^\"\n]*\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), error_line);
         it != std::sregex_iterator(); ++it) {
      got += (*it)[1].str() + "\n";
    }
    EXPECT_EQ(got, want) << c.what;
  }
  const auto [scrapes, misplaced] = watcher.Seen();
  EXPECT_GT(scrapes, 200);
  EXPECT_TRUE(misplaced.empty()) << misplaced.size() << " samples out of their field, first "
                                 << misplaced.front();
}

// The worst of what a line's timing does, from a meter whose every register answers with its own
// address as its value: a line that echoes every answer 12 ms later, a meter that misses one
// request and answers the next 1.2 s late, and one whose every answer comes 2.05 s late. Scraped
// all along, device0 never shows a value but its own reading's or 0, and reads every value
// again afterwards.
TEST_F(RunningTest, EchoedDroppedAndLateAnswersNeverLandInAnotherField) {
  meter_sim::Options opts;
  opts.link = (dev_.Path() / "ttyUSB0").string();
  opts.addressValues = true;
  meters_[0].reset();
  meters_[0] = meter_sim::Meter::Start(std::move(opts)).value();
  auto& p = Run();
  const auto own = [](const std::string& body) {
    std::vector<std::string> out;
    const auto keys = ReadingKeys("device0");
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto at = body.find("\n" + keys[i]);
      if (at == std::string::npos) continue;
      const double got = std::strtod(body.c_str() + at + 1 + keys[i].size(), nullptr);
      if (got != 0 && got != meter_sim::kRegisters[i].address) out.push_back(keys[i]);
    }
    return out;
  };
  const auto correct = [](const std::string& b) {
    return b.find("siemens_pac3100_frequency{device=\"device0\"} 39\n") != std::string::npos &&
           b.find("siemens_pac3100_voltage{device=\"device0\",phases=\"A_N\"} 1\n") !=
               std::string::npos;
  };
  ASSERT_TRUE(correct(ScrapeUntil(correct, 10s)));
  std::atomic<int> scrapes{0};
  std::mutex mu;
  std::vector<std::string> misplaced;
  std::jthread watcher([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto r = e2e::Get(p, "/metrics")) {
        auto bad = own(r->body);
        std::lock_guard lock(mu);
        misplaced.insert(misplaced.end(), bad.begin(), bad.end());
        ++scrapes;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  struct Case {
    const char* what;
    meter_sim::Behaviour behaviour;
    std::size_t requests;
  };
  const Case cases[] = {
      {"every answer echoed 12 ms later", {meter_sim::Mode::Echo}, 48},
      {"one request unanswered, the next 1.2 s late",
       {meter_sim::Mode::DropThenLate, 2, 1200ms, 1},
       8},
      {"every answer 2.05 s late", {meter_sim::Mode::Prompt, 2, 2050ms}, 6},
  };
  for (const auto& c : cases) {
    const std::size_t base = meters_[0]->Requests().size();
    meters_[0]->QueueBehaviour(c.behaviour, c.requests);
    ASSERT_TRUE(meters_[0]->WaitForRequests(base + c.requests + 1, 60s)) << c.what;
    EXPECT_TRUE(correct(ScrapeUntil(correct, 30s))) << c.what << ": not correct again after";
  }
  watcher.request_stop();
  watcher.join();
  std::lock_guard lock(mu);
  EXPECT_GT(scrapes, 100);
  EXPECT_TRUE(misplaced.empty()) << misplaced.size() << " samples out of their field, first "
                                 << misplaced.front();
}

TEST_F(RunningTest, UnpluggedMeterFailsFastAndResumesByItselfWhenBack) {
  auto& p = Run();
  ScrapeUntil(
      [](const std::string& b) { return b.find("device=\"device0\"") != std::string::npos; }, 10s);
  meters_[0]->Unplug();
  // Covers more than one cycle of a second, so that the log can hold both errors: input/output on
  // the port still open, and no such file when it is opened again.
  std::this_thread::sleep_for(2500ms);
  const std::string out = p.Stdout();
  EXPECT_THAT(out, HasSubstr(": input/output error\""));
  EXPECT_THAT(out, HasSubstr(": no such file or directory\""));
  const auto gone = e2e::Get(p, "/metrics");
  ASSERT_TRUE(gone);
  EXPECT_THAT(gone->body, HasSubstr("siemens_pac3100_frequency{device=\"device0\"} 0\n"));

  ASSERT_TRUE(meters_[0]->Replug());
  const std::string body = ScrapeUntil(
      [](const std::string& b) {
        return b.find("siemens_pac3100_frequency{device=\"device0\"} 50\n") != std::string::npos;
      },
      5s);
  EXPECT_THAT(body, HasSubstr("siemens_pac3100_frequency{device=\"device0\"} 50\n"));
  EXPECT_FALSE(p.WaitExit(0ms)) << "the process must go on";
}

TEST_F(RunningTest, SigtermMidCycleEndsAtOnceWithoutALine) {
  meters_[1]->SetBehaviour({meter_sim::Mode::Silent});
  auto& p = Run();
  ASSERT_TRUE(meters_[1]->WaitForRequests(2, 5s));  // a cycle is under way
  const std::string before = p.Stdout();
  p.Signal(SIGTERM);
  const auto st = p.WaitExit(1s);
  ASSERT_TRUE(st) << "SIGTERM did not end the process at once";
  // Ended by the signal itself, not by an exit of its own, and with nothing added to the log.
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->code, SIGTERM);
  EXPECT_EQ(p.Stdout(), before);
}

TEST_F(RunningTest, BadClientsNeverEndTheProcess) {
  auto& p = Run();
  // Clients that vanish before their answer is written, by reset.
  for (int i = 0; i < 20; ++i) {
    const int fd = p.Connect();
    ASSERT_GE(fd, 0);
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Lingering for zero seconds makes close drop the connection with a reset instead of an
    // orderly end.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  const int fd = p.Connect();
  ASSERT_GE(fd, 0);
  const auto bad = e2e::RoundTrip(fd, "THIS IS NOT HTTP\r\n\r\n");
  close(fd);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  const auto ok = e2e::Get(p, "/metrics");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_FALSE(p.WaitExit(0ms));
}

// Whether fd has bytes (or its end) to read within timeout.
bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Fills the descriptor table with clients and then checks three things: accepting backs off and
// retries, a meter can still be reopened and scraped over a connection made earlier, and clients
// left in the listen queue are answered once others have closed.
TEST_F(RunningTest, OutOfDescriptorsAMeterStillReopensAndTheWaitingClientsAreServedOnceFree) {
  constexpr rlim_t kLimit = 128;
  auto& p = Run(kLimit);
  ScrapeUntil(
      [](const std::string& b) { return b.find("device=\"device0\"") != std::string::npos; }, 10s);
  // Connected and answered before descriptors run out, so there is a working connection to scrape
  // through later.
  const int keeper = p.Connect();
  ASSERT_GE(keeper, 0);
  ASSERT_EQ(e2e::RoundTrip(keeper, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")->status, 200);

  // Far more clients than there is room for, each with its request sent.
  const auto open =
      std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(p.Pid()) + "/fd"),
                    std::filesystem::directory_iterator());
  ASSERT_LT(static_cast<rlim_t>(open) + 32, kLimit);
  std::vector<int> clients;
  // With 20 descriptors open, for example, this makes 138 clients for 108 free places, so at least
  // 30 stay queued. Connecting succeeds for those too, as the kernel completes connections ahead
  // of accept.
  for (auto i = open; i < static_cast<long>(kLimit) + 30; ++i) {
    clients.push_back(p.Connect());
    ASSERT_GE(clients.back(), 0);
    const std::string_view get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(clients.back(), get.data(), get.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get.size()));
  }
  const std::string exhausted =
      "watt: http: Accept error: accept tcp [::]:9555: accept4: too many open files; retrying in ";
  // The pause doubles with each failure in a row, from 5 to 10 to 20 ms, and the three lines must
  // follow one another with no other between.
  const std::string grown = exhausted + "5ms\n" + exhausted + "10ms\n" + exhausted + "20ms\n";
  for (const auto until = Clock::now() + 5s;
       p.Stdout().find(grown) == std::string::npos && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(p.Stdout(), HasSubstr(grown));

  // The meter's link reopens its port and the scrape reads /proc with the descriptors kept free.
  meters_[0]->Unplug();
  // The line is away for at least one cycle of a second, so the port has to be opened anew.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(meters_[0]->Replug());
  std::optional<e2e::HttpResponse> held;
  for (const auto until = Clock::now() + 5s; Clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    held = e2e::RoundTrip(keeper, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!held ||
        held->body.find("siemens_pac3100_frequency{device=\"device0\"} 50\n") != std::string::npos)
      break;
  }
  ASSERT_TRUE(held);
  EXPECT_THAT(held->body, HasSubstr("siemens_pac3100_frequency{device=\"device0\"} 50\n"));
  EXPECT_THAT(held->body, HasSubstr("process_open_fds "));

  // Those accepted have their answers; closing them frees descriptors for those still queued.
  std::vector<int> waiting;
  for (const int fd : clients) {
    // Nothing to read yet means that the client is still in the queue; it is kept for later
    // instead of waiting here.
    if (!Readable(fd, 0ms)) {
      waiting.push_back(fd);
      continue;
    }
    const auto answer = e2e::ReadAnswer(fd);
    EXPECT_TRUE(answer && answer->status == 200);
    close(fd);
  }
  close(keeper);
  ASSERT_FALSE(waiting.empty());
  // Accepting may be in its back-off (up to 1 s) when the descriptors come free.
  int served = 0;
  for (const int fd : waiting) {
    // ReadAnswer waits up to 5 s for data, longer than the longest back-off.
    const auto answer = e2e::ReadAnswer(fd);
    if (answer && answer->status == 200 && !answer->closed) ++served;
    close(fd);
  }
  EXPECT_EQ(served, static_cast<int>(waiting.size())) << "each waiting client answered, none reset";
  EXPECT_FALSE(p.WaitExit(0ms)) << "the process must go on";
}

// The path is matched as sent: %6D encodes the m of /metrics, yet it gives 404. A query does not
// change the route, but "pretty" in it makes the JSON indented.
TEST_F(RunningTest, RoutesOtherThanTheMetricsOneGetJsonAnswers) {
  auto& p = Run();
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string allow;
  };
  const Case cases[] = {
      {"GET /metrics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", ""},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404, "{\"message\":\"Not Found\"}\n", ""},
      {"GET /%6Detrics HTTP/1.1\r\nHost: x\r\n\r\n", 404, "{\"message\":\"Not Found\"}\n", ""},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "{\"message\":\"Method Not Allowed\"}\n", "OPTIONS, GET"},
      {"OPTIONS /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 204, "", "OPTIONS, GET"},
      {"GET /other?pretty HTTP/1.1\r\nHost: x\r\n\r\n", 404, "{\n  \"message\": \"Not Found\"\n}\n",
       ""},
  };
  // All on one persistent connection.
  const int fd = p.Connect();
  ASSERT_GE(fd, 0);
  // The answers stay in step on one connection because ReadAnswer takes each body whole and
  // expects none with 204.
  for (const auto& c : cases) {
    const auto r = e2e::RoundTrip(fd, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->Header("allow"), c.allow) << c.request;
    if (c.status != 200) {
      EXPECT_EQ(r->body, c.body) << c.request;
    }
  }
  close(fd);
}

}  // namespace
