/*
 * Tests the process and run-time collectors through a metrics registry, the way a scrape sees
 * them, and below that the descriptor counting and the pool of open files. Exact values come from
 * ProcFixture, a throwaway copy of a recorded proc tree that a case edits before or between
 * gatherings. Tests on the live /proc/self can check only bounds, names or differences. Collect
 * and CollectRuntime build a fresh registry for each call, and Value and Names pick the results
 * apart.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gather_util.hpp"
#include "metrics/registry.hpp"
#include "process_collector.hpp"
#include "procfile.hpp"
#include "runtime_collector.hpp"
#include "standard_collector.hpp"
#include "support/sanitized.hpp"

namespace collectors {
namespace {

namespace fs = std::filesystem;
using testing::GatherByName;

// Names the process directory inside the fixture tree, and must agree with the pid the collectors
// are given.
constexpr int kFixturePid = 4242;

using support::kSanitized;

const std::set<std::string> kAllProcess = {
    "process_cpu_seconds_total",
    "process_max_fds",
    "process_open_fds",
    "process_resident_memory_bytes",
    "process_start_time_seconds",
    "process_virtual_memory_bytes",
    "process_virtual_memory_max_bytes",
};

// A private copy of the fixture directory that a case may break.
class ProcFixture {
 public:
  ProcFixture() {
    // The process id keeps test programs that run at the same time apart, and the counter keeps
    // the fixtures of one program apart.
    root_ = fs::temp_directory_path() /
            ("collectors-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // A run that was killed may have left a directory under the same name, as process ids come
    // round again; its files must not mix with the new copy.
    fs::remove_all(root_);
    fs::copy(PME_FIXTURE_DIR "/proc", root_, fs::copy_options::recursive);
  }
  ~ProcFixture() { fs::remove_all(root_); }

  const fs::path& Root() const { return root_; }
  fs::path Process() const { return root_ / std::to_string(kFixturePid); }
  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the contents are written out before the next gathering reads them.
  void Write(const fs::path& file, const std::string& contents) const {
    std::ofstream(file, std::ios::trunc) << contents;
  }

 private:
  // A plain int is enough, because fixtures are constructed in test bodies and not on the threads
  // some tests start.
  static inline int counter_ = 0;
  fs::path root_;
};

// qemu-user writes its own /proc/self/stat, with 0 in every field it does not fill (resident
// pages, threads); its state field is 0 too, which a real kernel never reports.
bool StatIsMadeUp() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name stands in parentheses and may itself hold ") ", so the last match marks its
  // end. The state field starts two characters further on.
  const auto comm_end = stat.rfind(") ");
  return comm_end != std::string::npos && stat.compare(comm_end + 2, 2, "0 ") == 0;
}

// The collector is constructed here, after the caller has edited the tree, so it meets the broken
// files from its first look on.
std::map<std::string, metrics::MetricFamily> Collect(const fs::path& root) {
  metrics::Registry registry;
  registry.MustRegister(std::make_shared<ProcessCollector>(root.string(), kFixturePid));
  return GatherByName(registry);
}

std::set<std::string> Names(const std::map<std::string, metrics::MetricFamily>& families) {
  std::set<std::string> names;
  for (const auto& [name, f] : families) names.insert(name);
  return names;
}

// The failure recorded here does not stop the test, and the 0 returned keeps the caller going. A
// missing family therefore fails the test even where 0 would satisfy the comparison.
double Value(const std::map<std::string, metrics::MetricFamily>& families,
             const std::string& name) {
  const auto it = families.find(name);
  if (it == families.end() || it->second.metrics.size() != 1) {
    ADD_FAILURE() << name << " missing";
    return 0;
  }
  return it->second.metrics[0].value;
}

TEST(ProcessCollector, ReportsSevenFamiliesFromProc) {
  ProcFixture proc;
  const auto families = Collect(proc.Root());
  EXPECT_EQ(Names(families), kAllProcess);
  // Resident memory is counted in pages, and the page size differs between machines, so the
  // expected figure is built from the running system's size.
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  EXPECT_DOUBLE_EQ(Value(families, "process_cpu_seconds_total"), 3.8);
  EXPECT_EQ(Value(families, "process_open_fds"), 7);
  EXPECT_EQ(Value(families, "process_max_fds"), 1024);
  EXPECT_EQ(Value(families, "process_virtual_memory_bytes"), 12345678);
  // No double holds 2^64 - 1; the literal rounds to 2^64, and the collector's value has to round
  // the same way for this exact comparison.
  EXPECT_EQ(Value(families, "process_virtual_memory_max_bytes"), 18446744073709551615.0);
  EXPECT_EQ(Value(families, "process_resident_memory_bytes"), 1000 * page);
  EXPECT_DOUBLE_EQ(Value(families, "process_start_time_seconds"), 1700001234.56);
  EXPECT_EQ(families.at("process_cpu_seconds_total").type, metrics::MetricType::Counter);
  EXPECT_EQ(families.at("process_cpu_seconds_total").help,
            "Total user and system CPU time spent in seconds.");
  EXPECT_EQ(families.at("process_open_fds").type, metrics::MetricType::Gauge);
}

// A boot time past the end of 32-bit time: the start time is still boot time plus ticks.
TEST(ProcessCollector, StartTimeAfter2038) {
  ProcFixture proc;
  // Only the boot time changes. The process started 123456 ticks after it, at 100 ticks a second
  // 1234.56 seconds, so the sum is 2200001234.56.
  proc.Write(proc.Root() / "stat", "cpu  1 2 3\nbtime 2200000000\n");
  EXPECT_DOUBLE_EQ(Value(Collect(proc.Root()), "process_start_time_seconds"), 2200001234.56);
}

// One way to damage the tree and the families that must vanish with it; what labels a failure.
// apply receives the fixture as const, which is why ProcFixture::Write is a const member.
struct BreakCase {
  const char* what;
  std::function<void(const ProcFixture&)> apply;
  std::set<std::string> removed;
};

// A file that cannot be read or parsed removes only what depends on it, and never an error.
TEST(ProcessCollector, MalformedProcRemovesOnlyDependentValues) {
  const std::set<std::string> from_stat = {
      "process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
      "process_start_time_seconds"};
  // Both come from one file and stand or fall together: a single malformed line costs the two of
  // them, even when their own lines are intact.
  const std::set<std::string> from_limits = {"process_max_fds", "process_virtual_memory_max_bytes"};
  const BreakCase cases[] = {
      {"stat missing", [](auto& p) { fs::remove(p.Process() / "stat"); }, from_stat},
      {"stat truncated", [](auto& p) { p.Write(p.Process() / "stat", "4242 (x) S 1 2 3"); },
       from_stat},
      {"stat garbled", [](auto& p) { p.Write(p.Process() / "stat", "no fields at all\n"); },
       from_stat},
      {"stat is a directory",
       [](auto& p) {
         // Linux lets a directory be opened for reading and fails only the read itself, so this is
         // a different failure from a missing file.
         fs::remove(p.Process() / "stat");
         fs::create_directory(p.Process() / "stat");
       },
       from_stat},
      {"system stat without btime",
       [](auto& p) { p.Write(p.Root() / "stat", "cpu  1 2 3\nprocesses 5\n"); },
       {"process_start_time_seconds"}},
      {"system stat with unreadable btime",
       [](auto& p) { p.Write(p.Root() / "stat", "btime later\n"); },
       {"process_start_time_seconds"}},
      {"system stat missing",
       [](auto& p) { fs::remove(p.Root() / "stat"); },
       {"process_start_time_seconds"}},
      {"fd directory missing",
       [](auto& p) { fs::remove_all(p.Process() / "fd"); },
       {"process_open_fds"}},
      {"limits missing", [](auto& p) { fs::remove(p.Process() / "limits"); }, from_limits},
      {"limits with a malformed line",
       [](auto& p) { std::ofstream(p.Process() / "limits", std::ios::app) << "Max sanity 1 2\n"; },
       from_limits},
      {"limits with an unreadable value",
       [](auto& p) {
         p.Write(p.Process() / "limits",
                 "Limit  Soft Limit  Hard Limit  Units\nMax open files  many  4096  files\n");
       },
       from_limits},
      {"process directory missing", [](auto& p) { fs::remove_all(p.Process()); }, kAllProcess},
  };
  for (const auto& c : cases) {
    // Each case breaks a copy of its own, so damage does not add up from one case to the next.
    ProcFixture proc;
    c.apply(proc);
    std::set<std::string> want = kAllProcess;
    for (const auto& name : c.removed) want.erase(name);
    EXPECT_EQ(Names(Collect(proc.Root())), want) << c.what;
  }
}

TEST(ProcessCollector, ReportsNothingWithoutProcDirectory) {
  ProcFixture proc;
  // The path does not exist while the collector is constructed, which is the moment under test.
  const fs::path missing = proc.Root() / "absent";
  metrics::Registry registry;
  registry.MustRegister(std::make_shared<ProcessCollector>(missing.string(), kFixturePid));
  // Appearing later changes nothing: the decision is taken once.
  fs::copy(PME_FIXTURE_DIR "/proc", missing, fs::copy_options::recursive);
  EXPECT_TRUE(GatherByName(registry).empty());
}

TEST(ProcessCollector, ReadsThisProcess) {
  metrics::Registry registry;
  registry.MustRegister(ProcessCollector::New());
  const auto families = GatherByName(registry);
  EXPECT_EQ(Names(families), kAllProcess);
  // More than 2 means at least three open descriptors.
  EXPECT_GT(Value(families, "process_open_fds"), 2);
  // A start time counted from boot instead of from the epoch would fall far short of 1e9 seconds,
  // which is over thirty years.
  EXPECT_GT(Value(families, "process_start_time_seconds"), 1e9);
  // GTEST_SKIP leaves the test at once, so it stands after the checks that hold under an emulator
  // as well.
  if (StatIsMadeUp()) GTEST_SKIP() << "/proc/self/stat is an emulator's: resident memory reads 0";
  EXPECT_GT(Value(families, "process_resident_memory_bytes"), 0);
}

// The count of the process's own descriptors, by whichever way the kernel allows, is exact.
TEST(ProcDirectory, CountsThisProcessDescriptorsExactly) {
  ProcDirectory fds("/proc/self/fd");
  // The later counts are compared with this one, since the number of descriptors a test program
  // starts with is not known in advance.
  const auto before = fds.CountEntries();
  ASSERT_TRUE(before.has_value());
  // A listing through a descriptor of its own sees that one too.
  EXPECT_EQ(CountDirectoryEntries("/proc/self/fd"), *before + 1);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe opens two descriptors, one for each end.
  EXPECT_EQ(fds.CountEntries(), *before + 2);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // Counting again through the same object has to start from the beginning of the directory, not
  // from where the last count stopped.
  EXPECT_EQ(fds.CountEntries(), *before);
}

// The listing's own descriptor is part of the result. It is in every count alike, so comparing two
// counts cancels it out. EXPECT is used because ASSERT does not compile in a function that returns
// a value.
std::size_t OpenDescriptors() {
  const auto count = CountDirectoryEntries("/proc/self/fd");
  EXPECT_TRUE(count.has_value());
  return count.value_or(0);
}

// Every lease held at the same time reads through descriptors no other holder uses; sets given
// back are reused, and those beyond the kept ones are closed, so descriptors never pile up.
TEST(ProcessFilesPool, EachHolderReadsThroughDescriptorsOfItsOwn) {
  // Has to be greater than the number of sets the pool keeps, or the check on closed descriptors
  // below would fail.
  constexpr int kHolders = 24;
  ProcessFilesPool pool("/proc/self");
  const std::size_t before = OpenDescriptors();
  const auto hold_all = [&] {
    // The leases stay in this vector until the lambda returns, so all 24 are held at the same time
    // and then given back together.
    std::vector<ProcessFilesPool::Lease> leases;
    std::set<ProcessFiles*> distinct;
    for (int i = 0; i < kHolders; ++i) {
      leases.push_back(pool.Acquire());
      ProcessFiles& files = *leases.back();
      // As no lease has been given back yet, an address seen twice would mean two holders sharing
      // one set; the size check below would then come out under 24.
      distinct.insert(&files);
      FileContents contents;
      EXPECT_TRUE(files.stat.Read(contents, 4096).has_value()) << i;
      EXPECT_TRUE(files.limits.Read(contents, 4096).has_value()) << i;
      EXPECT_TRUE(files.fds.CountEntries().has_value()) << i;
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kHolders));
  };
  hold_all();
  const std::size_t kept = OpenDescriptors();
  // A set reads three things: stat, limits and the fd directory. Keeping all 24 sets open would
  // leave up to 72 more descriptors; fewer shows that some were closed on return.
  EXPECT_LT(kept - before, static_cast<std::size_t>(kHolders) * 3);
  // The second round takes the kept sets and opens the others anew. Ending at the same count shows
  // that nothing leaks from round to round.
  hold_all();
  EXPECT_EQ(OpenDescriptors(), kept);
}

// Gatherings on many threads at once each get every process family, from values of their own.
TEST(StandardCollector, ConcurrentGatheringsEachReadTheProcessFiles) {
  metrics::Registry registry;
  registry.MustRegister(StandardCollector::New());
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        metrics::Gathered gathered;
        // A failed gathering is not counted, so it shows up as a total below 400 at the end.
        if (!registry.Gather(gathered)) continue;
        // std::ranges::includes needs both ranges sorted, which std::set provides.
        std::set<std::string> names;
        for (const auto& f : gathered.Families()) names.insert(f.name);
        if (std::ranges::includes(names, kAllProcess) && names.contains("cxx_threads")) ++complete;
      }
    });
  }
  // Joining comes before the total is read, so every increment is in it.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(complete, 8 * 50);
}

// The path serves the thread count; the allocator and version figures do not depend on it, as the
// test with an unreadable stat shows.
std::map<std::string, metrics::MetricFamily> CollectRuntime(const std::string& stat_path) {
  metrics::Registry registry;
  registry.MustRegister(std::make_shared<RuntimeCollector>(stat_path));
  return GatherByName(registry);
}

TEST(RuntimeCollector, ReportsThreadsAllocatorAndVersion) {
  // The spinning thread guarantees that the process has at least two threads during the gathering,
  // which the last check relies on. It is stopped only after the families are collected.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) std::this_thread::yield();
  });
  const auto families = CollectRuntime("/proc/self/stat");
  stop = true;
  busy.join();

  // Under a sanitizer its own allocator serves malloc, and the C library's figures stay 0.
  if (!kSanitized) {
    // Only a lower bound can be checked, as these figures depend on what the program has allocated
    // so far.
    EXPECT_GT(Value(families, "cxx_malloc_in_use_bytes"), 0);
    EXPECT_GT(Value(families, "cxx_malloc_arena_bytes"), 0);
  }
  for (const auto& [name, f] : families) {
    EXPECT_TRUE(name.starts_with("cxx_")) << name;
    EXPECT_EQ(f.type, metrics::MetricType::Gauge) << name;
    EXPECT_FALSE(f.help.empty()) << name;
  }
  const auto& info = families.at("cxx_info");
  ASSERT_EQ(info.metrics.size(), 1u);
  // The value is a constant 1; the information is in the version label.
  EXPECT_EQ(info.metrics[0].value, 1);
  ASSERT_EQ(info.metrics[0].labels.size(), 1u);
  EXPECT_EQ(info.metrics[0].labels[0].name, "version");
  EXPECT_EQ(info.metrics[0].labels[0].value, RuntimeVersion());
  EXPECT_TRUE(RuntimeVersion().starts_with("gcc ") || RuntimeVersion().starts_with("clang "))
      << RuntimeVersion();
  // The compiler's name comes first and a library's, starting with "lib", follows after a space.
  EXPECT_NE(RuntimeVersion().find(" lib"), std::string::npos) << RuntimeVersion();
  if (StatIsMadeUp()) GTEST_SKIP() << "/proc/self/stat is an emulator's: threads read 0";
  EXPECT_GE(Value(families, "cxx_threads"), 2);
}

TEST(RuntimeCollector, LeavesOutThreadsWhenStatUnreadable) {
  // With no stat to read, only the thread count is left out; the gathering still delivers the
  // rest.
  const auto families = CollectRuntime("/nonexistent/stat");
  EXPECT_FALSE(families.contains("cxx_threads"));
  EXPECT_TRUE(families.contains("cxx_info"));
  EXPECT_TRUE(families.contains("cxx_malloc_in_use_bytes"));
}

// The pair as start-up registers it: the same families, help texts and kinds as the two
// collectors alone, and the run-time thread count from the process collector's stat.
TEST(StandardCollector, ReportsWhatTheTwoCollectorsReport) {
  ProcFixture proc;
  metrics::Registry registry;
  registry.MustRegister(std::make_shared<StandardCollector>(proc.Root().string(), kFixturePid));
  const auto both = GatherByName(registry);

  auto alone = Collect(proc.Root());
  // merge moves over only names not yet present. The process_ and cxx_ prefixes keep the two sets
  // apart, so no family is lost.
  alone.merge(CollectRuntime("/proc/self/stat"));
  // The lookups with at() below would throw on a missing name, so differing name sets end the test
  // here.
  ASSERT_EQ(Names(both), Names(alone));
  for (const auto& [name, family] : alone) {
    EXPECT_EQ(both.at(name).help, family.help) << name;
    EXPECT_EQ(both.at(name).type, family.type) << name;
    // Allocator figures move between the two gatherings, and the thread counts come from different
    // stat files, so these values are not compared.
    if (!name.starts_with("cxx_malloc_") && name != "cxx_threads") {
      EXPECT_EQ(Value(both, name), Value(alone, name)) << name;
    }
  }
  // StandardCollector takes the count from the process directory it was given, while
  // CollectRuntime above read the live one.
  EXPECT_EQ(Value(both, "cxx_threads"), 4);  // the fixture's, not this process's
}

// Each gathering reads the stat afresh, and both sets of families take it from that one read.
TEST(StandardCollector, EveryGatheringSeesTheStatAsItIsNow) {
  ProcFixture proc;
  metrics::Registry registry;
  registry.MustRegister(std::make_shared<StandardCollector>(proc.Root().string(), kFixturePid));
  EXPECT_EQ(Value(GatherByName(registry), "cxx_threads"), 4);

  // The edit falls between two gatherings of one registry. User and system time are 500 and 130
  // ticks, at 100 a second 6.3 seconds; the 9 after "20 0" is the thread count, and 87654321 the
  // virtual size in bytes.
  proc.Write(proc.Process() / "stat",
             "4242 (power) S 1 4242 4242 0 -1 4194560 1520 0 3 0 500 130 0 0 20 0 9 0 123456 "
             "87654321 2000 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n");
  const auto families = GatherByName(registry);
  EXPECT_EQ(Value(families, "cxx_threads"), 9);
  EXPECT_DOUBLE_EQ(Value(families, "process_cpu_seconds_total"), 6.3);
  EXPECT_EQ(Value(families, "process_virtual_memory_bytes"), 87654321);

  // Once the stat no longer parses, families that depend on it disappear rather than repeat their
  // last good value. Those from other sources stay.
  proc.Write(proc.Process() / "stat", "garbled\n");
  const auto broken = GatherByName(registry);
  EXPECT_FALSE(broken.contains("cxx_threads"));
  EXPECT_FALSE(broken.contains("process_cpu_seconds_total"));
  EXPECT_TRUE(broken.contains("process_open_fds"));
  EXPECT_TRUE(broken.contains("cxx_info"));
}

TEST(StandardCollector, WithoutProcDirectoryOnlyTheRunTimeFiguresThatNeedNoStat) {
  ProcFixture proc;
  metrics::Registry registry;
  registry.MustRegister(
      std::make_shared<StandardCollector>((proc.Root() / "absent").string(), kFixturePid));
  // The process_ families need the missing directory, and so does the thread count here, because
  // the pair reads one stat for both.
  const auto families = GatherByName(registry);
  // Checking the prefix of every name also catches a process family that none of the lines below
  // mention.
  for (const auto& [name, f] : families) EXPECT_TRUE(name.starts_with("cxx_")) << name;
  EXPECT_TRUE(families.contains("cxx_info"));
  EXPECT_TRUE(families.contains("cxx_malloc_in_use_bytes"));
  EXPECT_FALSE(families.contains("cxx_threads"));
}

}  // namespace
}  // namespace collectors
