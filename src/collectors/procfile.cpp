#include "procfile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace collectors {
namespace {

int Open(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads from offset at until end of file or until buf is full; the count read, or -1.
long ReadFull(int fd, char* buf, std::size_t size, std::size_t at) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    got += static_cast<std::size_t>(n);
    // A proc file hands out all it has in each read, so a short read is its end; asking again
    // would make the kernel produce the whole file a second time.
    if (static_cast<std::size_t>(n) < size - (got - static_cast<std::size_t>(n))) break;
  }
  return static_cast<long>(got);
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::optional<std::string_view> FileContents::Read(const char* path, std::size_t limit) {
  const FileDescriptor fd(Open(path, 0));
  if (!fd.Valid()) return std::nullopt;
  return ReadFrom(fd.Get(), limit);
}

std::optional<std::string_view> FileContents::ReadFrom(int fd, std::size_t limit) {
  const long n = ReadFull(fd, inline_.data(), std::min(limit, inline_.size()), 0);
  if (n < 0) return std::nullopt;
  const auto got = static_cast<std::size_t>(n);
  if (got < inline_.size() || got == limit) return std::string_view(inline_.data(), got);

  // Rare: the file is larger than the inline buffer.
  spill_.assign(inline_.data(), got);
  std::size_t total = got;
  while (total < limit) {
    spill_.resize(std::min(limit, total * 2));
    const long more = ReadFull(fd, spill_.data() + total, spill_.size() - total, total);
    if (more < 0) return std::nullopt;
    total += static_cast<std::size_t>(more);
    if (total < spill_.size()) break;
  }
  spill_.resize(total);
  return std::string_view(spill_);
}

ProcFile::ProcFile(std::string path) : path_(std::move(path)) {}

std::optional<std::string_view> ProcFile::Read(FileContents& into, std::size_t limit) {
  if (!fd_.Valid()) fd_ = FileDescriptor(Open(path_.c_str(), 0));
  if (!fd_.Valid()) return std::nullopt;
  return into.ReadFrom(fd_.Get(), limit);
}

namespace {

// Counts the entries listed from the descriptor's current offset on.
std::optional<std::size_t> CountEntries(int fd) {
  alignas(dirent64) char buf[4096];
  std::size_t count = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return count;
    for (long off = 0; off < n;) {
      dirent64 entry;
      std::memcpy(&entry, buf + off, offsetof(dirent64, d_name));
      if (entry.d_reclen == 0) return std::nullopt;
      const char* entry_name = buf + off + offsetof(dirent64, d_name);
      if (std::strcmp(entry_name, ".") != 0 && std::strcmp(entry_name, "..") != 0) ++count;
      off += entry.d_reclen;
    }
    // Room was left for even the longest entry, so the listing is complete.
    if (static_cast<std::size_t>(n) + sizeof(dirent64) <= sizeof buf) return count;
  }
}

}  // namespace

std::optional<std::size_t> CountDirectoryEntries(const char* path) {
  const FileDescriptor fd(Open(path, O_DIRECTORY));
  if (!fd.Valid()) return std::nullopt;
  return CountEntries(fd.Get());
}

ProcDirectory::ProcDirectory(std::string path) : path_(std::move(path)) {}

std::optional<std::size_t> ProcDirectory::CountEntries() {
  if (!fd_.Valid()) {
    fd_ = FileDescriptor(Open(path_.c_str(), O_DIRECTORY));
    if (!fd_.Valid()) return std::nullopt;
    struct statfs fs{};
    on_proc_ = ::fstatfs(fd_.Get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  }
  // Older kernels give 0 as the size of an "fd" directory; it always holds at least ours.
  struct stat st{};
  if (on_proc_ && ::fstat(fd_.Get(), &st) == 0 && st.st_size > 0) {
    return static_cast<std::size_t>(st.st_size);
  }
  if (::lseek(fd_.Get(), 0, SEEK_SET) != 0) return std::nullopt;
  return collectors::CountEntries(fd_.Get());
}

ProcessFilesPool::ProcessFilesPool(std::string dir) : dir_(std::move(dir)) {}

ProcessFiles ProcessFilesPool::Make() const {
  return ProcessFiles{ProcFile(dir_ + "/stat"), ProcFile(dir_ + "/limits"),
                      ProcDirectory(dir_ + "/fd"), ProcLimitsParser()};
}

ProcessFilesPool::Lease ProcessFilesPool::Acquire() {
  // The thread's last set first, then the others in turn from it.
  static thread_local std::size_t last = 0;
  for (std::size_t i = 0; i < kKept; ++i) {
    const std::size_t at = (last + i) % kKept;
    Slot& slot = slots_[at];
    if (slot.busy.load(std::memory_order_relaxed)) continue;
    if (slot.busy.exchange(true, std::memory_order_acquire)) continue;
    last = at;
    if (!slot.files) {
      try {
        slot.files.emplace(Make());
      } catch (...) {
        slot.busy.store(false, std::memory_order_release);  // else lost for good
        throw;
      }
    }
    return Lease(&*slot.files, &slot.busy);
  }
  return Lease(std::make_unique<ProcessFiles>(Make()));
}

ProcessFilesPool::Lease::Lease(Lease&& other) noexcept
    : files_(other.files_), busy_(other.busy_), own_(std::move(other.own_)) {
  other.files_ = nullptr;
  other.busy_ = nullptr;
}

ProcessFilesPool::Lease::~Lease() {
  if (busy_ != nullptr) busy_->store(false, std::memory_order_release);
}

}  // namespace collectors
