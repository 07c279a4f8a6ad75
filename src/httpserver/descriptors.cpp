/*
 * Counts the process's open descriptors against its limit, and tests whether one more can be
 * watched by epoll. Now reads the limit, takes a count from the size of /proc/self/fd, an estimate
 * or a listing, and RoomFor turns it into room. A listing also refreshes others_, on which later
 * estimates rest. WatchProbe shares nothing with this.
 */
#include "descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

namespace httpserver::detail {

namespace {

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
// Room kept between the estimate and the reserve: one accepting turn's connections, and some
// for descriptors the rest of the process opened since the last listing.
constexpr std::size_t kEstimateMargin = 64 + 32;

// Entries of a directory listed from its start, "." and ".." not counted; 0 on failure.
std::size_t ListEntries(int dir) {
  // The descriptor stays open between calls, so it still stands at the end of the last listing;
  // without the rewind the next one would find no entries.
  if (::lseek(dir, 0, SEEK_SET) != 0) return 0;
  alignas(dirent64) char buf[16384];
  std::size_t count = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return count;
    for (long off = 0; off < n;) {
      dirent64 entry;
      std::memcpy(&entry, buf + off, offsetof(dirent64, d_name));
      // A zero length would leave off where it is and loop forever.
      if (entry.d_reclen == 0) return count;
      const char* name = buf + off + offsetof(dirent64, d_name);
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ++count;
      off += entry.d_reclen;
    }
  }
}

}  // namespace

std::size_t ReservedDescriptors(std::size_t limit) {
  // A limit of 40 reserves 5; from 256 upwards the full 32 apply.
  return std::min(kReservedDescriptors, limit / 8);
}

DescriptorRoom::DescriptorRoom(Counting counting)
    : counting_(counting), fds_(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

void DescriptorRoom::ReadLimit() {
  rlimit limit{};
  limit_ = 0;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    limit_ = static_cast<std::size_t>(limit.rlim_cur);
  }
}

DescriptorRoom::DescriptorRoom() : DescriptorRoom(Counting::Size) {
  struct stat st{};
  if (fds_ < 0 || ::fstat(fds_, &st) != 0 || st.st_size <= 0) counting_ = Counting::Listing;
}

DescriptorRoom::~DescriptorRoom() {
  if (fds_ >= 0) ::close(fds_);
}

std::size_t DescriptorRoom::Now(std::size_t connections) {
  ReadLimit();
  if (limit_ == 0 || fds_ < 0) return kUnbounded;
  struct stat st{};
  if (counting_ == Counting::Size && ::fstat(fds_, &st) == 0 && st.st_size > 0) {
    return RoomFor(static_cast<std::size_t>(st.st_size));
  }
  const std::size_t estimate = others_ + connections;
  // With a limit of 1024 the estimate serves while it is below 896 (1024 - 32 - 96).
  if (listed_ && estimate + kEstimateMargin + ReservedDescriptors(limit_) < limit_) {
    return RoomFor(estimate);
  }
  const std::size_t open = ListEntries(fds_);
  // The subtraction is unsigned and would wrap if connections exceeded the count.
  others_ = open > connections ? open - connections : 0;
  listed_ = true;
  return RoomFor(open);
}

std::size_t DescriptorRoom::RoomFor(std::size_t open) const {
  const std::size_t reserve = ReservedDescriptors(limit_);
  // Comparing the sum first keeps the subtraction from wrapping: under a limit of 1024, 900 open
  // leave 92, and 1000 leave 0.
  return open + reserve < limit_ ? limit_ - reserve - open : 0;
}

WatchProbe::WatchProbe() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) create_errno_ = errno;
}

WatchProbe::~WatchProbe() {
  if (epoll_ >= 0) ::close(epoll_);
}

int WatchProbe::Room(int fd) const {
  epoll_event event{};
  event.events = EPOLLIN;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    // Other errors say nothing about room, so they count as 0.
    return errno == ENOSPC || errno == ENOMEM ? errno : 0;
  }
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &event);
  return 0;
}

}  // namespace httpserver::detail
