/*
 * Turns the proc files of one process into counter and gauge samples, leaving out whatever is
 * missing. The "stat" figures come first, read here or handed in by a caller that has already read
 * them, then the descriptor count and the limits, both through one set of files leased from the
 * pool. Collections may overlap: each leases its own files and reads into its own buffer, and the
 * cached boot time they share is atomic.
 */
#include "process_collector.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "procfile.hpp"
#include "procfs.hpp"

namespace collectors {
namespace {

// Clock ticks are taken as hundredths of a second, whatever the kernel's tick rate.
constexpr double kTicksPerSecond = 100;
// A file longer than its limit is cut there, not refused, so a parser may be given only the first
// part.
constexpr std::size_t kMaxStatSize = 512 * 1024;
constexpr std::size_t kMaxLimitsSize = 64 * 1024;
constexpr std::size_t kMaxSystemStatSize = 1024 * 1024;

// Follows symbolic links, so a link to a directory counts as one; a failing stat call gives false.
bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

metrics::Desc Plain(const char* name, const char* help) {
  return metrics::Desc(name, help, {});
}

}  // namespace

ProcessCollector::ProcessCollector(std::string proc_root, int pid)
    : files_(proc_root + "/" + std::to_string(pid)),
      system_stat_path_(proc_root + "/stat"),
      usable_(IsDirectory(proc_root)),
      page_size_(static_cast<double>(::sysconf(_SC_PAGESIZE))),
      cpu_seconds_(
          Plain("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.")),
      open_fds_(Plain("process_open_fds", "Number of open file descriptors.")),
      max_fds_(Plain("process_max_fds", "Maximum number of open file descriptors.")),
      virtual_memory_(Plain("process_virtual_memory_bytes", "Virtual memory size in bytes.")),
      virtual_memory_max_(Plain("process_virtual_memory_max_bytes",
                                "Maximum amount of virtual memory available in bytes.")),
      resident_memory_(Plain("process_resident_memory_bytes", "Resident memory size in bytes.")),
      start_time_(Plain("process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.")) {}

std::shared_ptr<ProcessCollector> ProcessCollector::New() {
  return std::make_shared<ProcessCollector>("/proc", static_cast<int>(::getpid()));
}

// The pointers lead into this object, so they hold only as long as the collector lives.
void ProcessCollector::Describe(std::vector<const metrics::Desc*>& out) const {
  out.insert(out.end(), {&cpu_seconds_, &open_fds_, &max_fds_, &virtual_memory_,
                         &virtual_memory_max_, &resident_memory_, &start_time_});
}

void ProcessCollector::Collect(metrics::SampleSink& sink) const {
  Collect(sink, ReadStat());
}

std::optional<ProcStat> ProcessCollector::ReadStat() const {
  if (!usable_) return std::nullopt;
  FileContents file;
  // The lease ends with this statement, but the text lies in the local buffer, so it can still be
  // parsed after the files go back to the pool.
  const auto contents = files_.Acquire()->stat.Read(file, kMaxStatSize);
  return contents ? ParseProcStat(*contents) : std::nullopt;
}

// Whatever cannot be read or parsed is left out of this collection, silently.
void ProcessCollector::Collect(metrics::SampleSink& sink,
                               const std::optional<ProcStat>& stat) const {
  if (!usable_) return;
  // A missing stat drops only the families computed from it; descriptors and limits are still
  // collected.
  if (stat) CollectStat(sink, *stat);
  const auto files = files_.Acquire();
  CollectOpenFds(sink, *files);
  CollectLimits(sink, *files);
}

void ProcessCollector::CollectStat(metrics::SampleSink& sink, const ProcStat& stat) const {
  using metrics::MetricType;
  // User and system ticks are added before the division: 250 and 50 ticks give 3 seconds. The
  // resident size is counted in pages, so 3 pages of 4096 bytes give 12288.
  sink.Add(cpu_seconds_, MetricType::Counter, {},
           static_cast<double>(stat.utime + stat.stime) / kTicksPerSecond);
  sink.Add(virtual_memory_, MetricType::Gauge, {}, static_cast<double>(stat.vsize));
  sink.Add(resident_memory_, MetricType::Gauge, {}, static_cast<double>(stat.rss) * page_size_);

  const auto boot_time = BootTime();
  if (!boot_time) return;
  // The start is counted in ticks from boot: 12345 ticks after a boot at 1700000000 give
  // 1700000123.45.
  sink.Add(start_time_, MetricType::Gauge, {},
           static_cast<double>(stat.starttime) / kTicksPerSecond + static_cast<double>(*boot_time));
}

// Reading the system statistics file costs more than all the rest of a scrape, and the boot
// time in it is fixed, so it is read until it has been found once.
std::optional<std::int64_t> ProcessCollector::BootTime() const {
  // Relaxed order is enough, as no other data is published with this value; threads that find it
  // unknown together each read the file and store their result.
  const std::int64_t known = boot_time_.load(std::memory_order_relaxed);
  if (known != kBootTimeUnknown) return known;
  FileContents file;
  const auto system_stat = file.Read(system_stat_path_.c_str(), kMaxSystemStatSize);
  const auto parsed = system_stat ? ParseBootTime(*system_stat) : std::nullopt;
  if (parsed) boot_time_.store(static_cast<std::int64_t>(*parsed), std::memory_order_relaxed);
  return parsed ? std::optional<std::int64_t>(static_cast<std::int64_t>(*parsed)) : std::nullopt;
}

void ProcessCollector::CollectOpenFds(metrics::SampleSink& sink, ProcessFiles& files) const {
  // Tests whether there is a count, not its value, so 0 is still reported.
  if (const auto count = files.fds.CountEntries()) {
    sink.Add(open_fds_, metrics::MetricType::Gauge, {}, static_cast<double>(*count));
  }
}

void ProcessCollector::CollectLimits(metrics::SampleSink& sink, ProcessFiles& files) const {
  FileContents file;
  const auto contents = files.limits.Read(file, kMaxLimitsSize);
  if (!contents) return;
  // The parser belongs to the leased set, so no concurrent collection uses it.
  const auto& limits = files.limits_parser.Parse(*contents);
  if (!limits) return;
  // Each limit is tested by itself, so the absence of one does not hold back the other.
  if (limits->max_open_files) {
    sink.Add(max_fds_, metrics::MetricType::Gauge, {},
             static_cast<double>(*limits->max_open_files));
  }
  if (limits->max_address_space) {
    sink.Add(virtual_memory_max_, metrics::MetricType::Gauge, {},
             static_cast<double>(*limits->max_address_space));
  }
}

}  // namespace collectors
