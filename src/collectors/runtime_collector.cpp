/*
 * Reports the compiler and standard library, the thread count and the C library allocator's
 * statistics as gauges. The thread count comes from a stat file, if a path was given, or from a
 * stat the caller hands in; both ways end in the two-argument Collect. The allocator statistics go
 * through Figures, which keeps the last set in atomics shared by concurrent collections: one
 * caller at a time refreshes an aged set, and a reader copies again if a write overlapped its
 * copy. The constructor makes the first Figures call, so a set exists before any collection
 * starts.
 */
#include "runtime_collector.hpp"

#include <malloc.h>

#include <bit>
#include <string_view>
#include <version>

#include "procfile.hpp"
#include "procfs.hpp"

namespace collectors {
namespace {

constexpr std::size_t kMaxStatSize = 512 * 1024;

metrics::Desc Plain(const char* name, const char* help) {
  return metrics::Desc(name, help, {});
}

// Clang defines __GNUC__ as well, so __clang__ has to be tested first or clang builds would report
// themselves as gcc.
std::string CompilerVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown compiler";
#endif
}

std::string LibraryVersion() {
#if defined(_LIBCPP_VERSION)
  return "libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  return "libstdc++ " + std::to_string(__GLIBCXX__);
#else
  return "unknown standard library";
#endif
}

}  // namespace

std::string RuntimeVersion() {
  std::string version = CompilerVersion();
  // clang's version text may end in a space
  while (!version.empty() && version.back() == ' ') version.pop_back();
  // With the trailing space trimmed, "clang 14.0.0 " is followed by one space, not two, before the
  // library name.
  return version + " " + LibraryVersion();
}

RuntimeCollector::RuntimeCollector(std::string stat_path) : RuntimeCollector() {
  // The delegated constructor has finished by now, first Figures call included; setting the path
  // is what makes Collect(sink) read a file.
  stat_path_.emplace(std::move(stat_path));
}

RuntimeCollector::RuntimeCollector()
    : version_label_({{"version", RuntimeVersion()}}),
      info_("cxx_info", "Information about the C++ run time: compiler and standard library.",
            {"version"}),
      threads_(Plain("cxx_threads", "Number of OS threads of the process.")),
      arena_bytes_(Plain("cxx_malloc_arena_bytes",
                         "Bytes the C library allocator obtained from the system for its heaps.")),
      mmap_bytes_(Plain("cxx_malloc_mmap_bytes",
                        "Bytes in blocks the C library allocator mapped on their own.")),
      mmap_regions_(Plain("cxx_malloc_mmap_regions",
                          "Number of blocks the C library allocator mapped on their own.")),
      in_use_bytes_(
          Plain("cxx_malloc_in_use_bytes", "Bytes of the allocator heaps in allocated blocks.")),
      free_bytes_(Plain("cxx_malloc_free_bytes", "Bytes of the allocator heaps in free blocks.")),
      free_chunks_(
          Plain("cxx_malloc_free_chunks", "Number of free blocks in the allocator heaps.")),
      fastbin_free_bytes_(Plain("cxx_malloc_fastbin_free_bytes",
                                "Bytes in free blocks kept for fast reuse of small sizes.")),
      fastbin_free_chunks_(Plain("cxx_malloc_fastbin_free_chunks",
                                 "Number of free blocks kept for fast reuse of small sizes.")),
      releasable_bytes_(
          Plain("cxx_malloc_releasable_bytes",
                "Bytes at the top of the main heap that could go back to the system.")) {
  // The C library sets its allocator up at first use, and that set-up is not safe against a
  // concurrent mallinfo2. Where nothing else used it first (a sanitizer's allocator serves
  // malloc), concurrent first scrapes would race on it: set it up here, on one thread.
  (void)Figures();
}

// Lists the same descriptors that Collect reports, so a new family has to be added in both places.
// threads_ is listed even though a collection without a stat leaves it out.
void RuntimeCollector::Describe(std::vector<const metrics::Desc*>& out) const {
  out.insert(out.end(), {&info_, &threads_, &arena_bytes_, &mmap_bytes_, &mmap_regions_,
                         &in_use_bytes_, &free_bytes_, &free_chunks_, &fastbin_free_bytes_,
                         &fastbin_free_chunks_, &releasable_bytes_});
}

void RuntimeCollector::Collect(metrics::SampleSink& sink) const {
  FileContents file;
  const auto contents = stat_path_ ? file.Read(stat_path_->c_str(), kMaxStatSize) : std::nullopt;
  // A missing path, a failed read and a malformed stat all become an absent stat: the thread gauge
  // is dropped and the other families are still reported.
  Collect(sink, contents ? ParseProcStat(*contents) : std::nullopt);
}

void RuntimeCollector::Collect(metrics::SampleSink& sink,
                               const std::optional<ProcStat>& stat) const {
  using metrics::MetricType;
  // The value is a constant 1; the information is in the version label.
  sink.AddFixed(info_, MetricType::Gauge, version_label_, 1);
  if (stat) sink.Add(threads_, MetricType::Gauge, {}, static_cast<double>(stat->num_threads));

  const AllocatorFigures f = Figures();
  const auto gauge = [&](const metrics::Desc& desc, std::size_t value) {
    sink.Add(desc, MetricType::Gauge, {}, static_cast<double>(value));
  };
  gauge(arena_bytes_, f.arena);
  gauge(mmap_bytes_, f.mmap);
  gauge(mmap_regions_, f.mmap_regions);
  gauge(in_use_bytes_, f.in_use);
  gauge(free_bytes_, f.free);
  gauge(free_chunks_, f.free_chunks);
  gauge(fastbin_free_bytes_, f.fastbin_free);
  gauge(fastbin_free_chunks_, f.fastbin_free_chunks);
  gauge(releasable_bytes_, f.releasable);
}

RuntimeCollector::AllocatorFigures RuntimeCollector::Figures() const {
  using Clock = std::chrono::steady_clock;
  // Read before the statistics are taken, so their age also counts the time spent taking them.
  const Clock::rep now = Clock::now().time_since_epoch().count();
  const auto age = Clock::duration(now - taken_at_.load(std::memory_order_relaxed));
  // The first collection to find them old takes them; the others report the last ones.
  if ((taken_at_.load(std::memory_order_relaxed) == 0 || age >= kAllocatorFiguresAge) &&
      !taking_.exchange(true, std::memory_order_acquire)) {
    const struct mallinfo2 mi = ::mallinfo2();
    // The order must follow the members of AllocatorFigures, which differ in name from those of
    // mallinfo2: fsmblks is the bytes in fastbins, smblks their number of chunks.
    const AllocatorFigures taken = {mi.arena,   mi.hblkhd,  mi.hblks,  mi.uordblks, mi.fordblks,
                                    mi.ordblks, mi.fsmblks, mi.smblks, mi.keepcost};
    // Works because AllocatorFigures holds nothing but std::size_t members; one of another type
    // would break both this cast and kFigures.
    const auto values = std::bit_cast<std::array<std::size_t, kFigures>>(taken);
    // Relaxed is enough: taking_ admits one writer, and its acquire and release pass the count
    // from one writer to the next.
    const unsigned written = figures_written_.load(std::memory_order_relaxed);
    // Each figure released after the odd count: a reader that sees one sees the count change.
    figures_written_.store(written + 1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kFigures; ++i) {
      figures_[i].store(values[i], std::memory_order_release);
    }
    figures_written_.store(written + 2, std::memory_order_release);
    taken_at_.store(now, std::memory_order_relaxed);
    taking_.store(false, std::memory_order_release);
  }
  // Read again when they were being written meanwhile: at most once a kAllocatorFiguresAge,
  // for the time of nine stores.
  for (;;) {
    const unsigned before = figures_written_.load(std::memory_order_acquire);
    std::array<std::size_t, kFigures> values;
    for (std::size_t i = 0; i < kFigures; ++i) {
      values[i] = figures_[i].load(std::memory_order_acquire);
    }
    // An odd count means a write was under way at the start, a changed one that a write began
    // during the copy. With 4 before and 5 or 6 after, the copy may mix two sets and is dropped.
    if (before % 2 == 0 && figures_written_.load(std::memory_order_relaxed) == before) {
      return std::bit_cast<AllocatorFigures>(values);
    }
  }
}

}  // namespace collectors
